/*
 * Turns a growth progress and two scales into the outline of the tab. geometry() first fixes the
 * tab rectangle, then limits shoulders and corners to what fits in it, and path() only joins the
 * resulting points. Both treat a progress of 0.001 or less as no tab.
 */
#include "Background/SideNotchShape.h"

#include "Background/PillLayout.h"

#include <algorithm>
#include <cmath>

namespace murmurline {

namespace {

double smoothstep(double x) { return x * x * (3 - 2 * x); }

}  // namespace

NotchGeometry SideNotchShape::geometry(const NotchRect& bounds) const {
    NotchGeometry g;
    const double p = std::clamp(progress, 0.0, maximumProgress);
    if (p <= 0.001) {
        g.tab = {bounds.maxX(), bounds.midY(), 0, 0};
        return g;
    }
    // The height runs ahead of the width: at progress 0.5 the width factor is 0.5 and this one
    // about 0.62. Both reach 1 together, and past that the height gains only 0.16 of the
    // overshoot.
    const double heightFactor = 0.96 * std::pow(std::min(p, 1.0), 0.72) + 0.04 + 0.16 * std::max(p - 1, 0.0);
    const double ws = std::clamp(widthScale, 0.08, 1.08);
    const double hs = std::clamp(heightScale, 0.2, 1.08);
    const double width = ws * p * bounds.width;
    const double height = hs * heightFactor * bounds.height;
    g.tab = {bounds.maxX() - width, bounds.midY() - height / 2, width, height};

    // Rises from 0 to 1 over the first 3.5% of the growth, so that shoulders and corners start
    // flat.
    g.entry = smoothstep(std::min(p / 0.035, 1.0));
    // Places the width scale between idle (0) and 0.9 (1). The idle scale has to stay below 0.9,
    // or the divisor is zero or negative.
    const double c = std::clamp((ws - PillLayout::idleWidthScale) / (0.9 - PillLayout::idleWidthScale), 0.0, 1.0);
    g.openness = 0.24 + 0.76 * smoothstep(c);
    g.shoulderWidth = std::min(0.25 * width, 6 * g.openness);
    // Deeper shoulders than half the tab would carry the top one below the bottom one and
    // cross the outline over itself, which thin tabs early in their growth otherwise reach.
    g.shoulderDepth = std::min(6 * g.openness * g.entry, height / 2);
    g.cornerRadiusX = std::min(std::max(width - g.shoulderWidth, 0.0), 9 * g.openness);
    // At most half of the straight left side, so that the two corners can meet but not cross.
    g.cornerRadiusY = std::min(std::max((height - 2 * g.shoulderDepth) / 2, 0.0), 9 * g.openness * g.entry);
    return g;
}

std::vector<NotchPathElement> SideNotchShape::path(const NotchRect& bounds) const {
    if (std::clamp(progress, 0.0, maximumProgress) <= 0.001) return {};
    const NotchGeometry g = geometry(bounds);
    const NotchRect& r = g.tab;
    const double s = g.shoulderWidth, d = g.shoulderDepth, rx = g.cornerRadiusX, ry = g.cornerRadiusY;
    const double k = ellipseFactor;
    const double top = r.y + d, bottom = r.maxY() - d;
    using K = NotchPathElement::Kind;
    // Runs from the top right leftwards, down the left side and back along the bottom. The
    // shoulders' control points lie on the screen edge and on the body's edge, so each curve meets
    // both without a kink.
    return {
        {K::move, {r.maxX(), r.y}},
        {K::cubic, {r.maxX() - s, top}, {r.maxX(), r.y + 0.78 * d}, {r.maxX() - 0.22 * s, top}},
        {K::line, {r.x + rx, top}},
        {K::cubic, {r.x, top + ry}, {r.x + rx - k * rx, top}, {r.x, top + ry - k * ry}},
        {K::line, {r.x, bottom - ry}},
        {K::cubic, {r.x + rx, bottom}, {r.x, bottom - ry + k * ry}, {r.x + rx - k * rx, bottom}},
        {K::line, {r.maxX() - s, bottom}},
        {K::cubic, {r.maxX(), r.maxY()}, {r.maxX() - 0.22 * s, bottom}, {r.maxX(), r.maxY() - 0.78 * d}},
        {K::line, {r.maxX(), r.y}},
        {K::close, {r.maxX(), r.y}},
    };
}

}  // namespace murmurline
