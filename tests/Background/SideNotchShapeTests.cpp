/*
 * Checks the arithmetic behind the notch outline and the processing bars. A shape made of a
 * progress and two scales yields a tab rectangle with shoulders and corners, and its path has to
 * fill that rectangle without crossing itself. Expected values cover the geometry, while the
 * crossing search flattens the curves into chords and compares them pair by pair over many sizes.
 * The bar test compares each width and opacity with a bell curve around a moving highlight.
 */
#include "Background/PillLayout.h"
#include "Background/ProcessingIndicator.h"
#include "Background/SideNotchShape.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace murmurline {
namespace {

// The right edge at 42 and the middle at 89 are the fixed points the expectations below rely on.
const NotchRect content{0, 0, 42, 178};

TEST(SideNotchShape, GeometryAtTheWorkedSizes) {
    const double idle = PillLayout::idleWidthScale;
    // Width is 42 times progress times width scale. Height is 178 times height scale times 0.96 *
    // p^0.72 + 0.04 up to progress 1, and 1 + 0.16 * (p - 1) beyond it, so 1.018 gives 1.00288.
    // The shoulder takes a quarter of the width but at most 6: 5 / 4 = 1.25, while 37.8 / 4 is cut
    // to 6. Openness follows the width scale and not the height scale, as the last row shows.
    const struct {
        double p, ws, hs;
        double width, height, openness, shoulderWidth, shoulderDepth, rx, ry;
    } cases[] = {
        {1, idle, 0.32, 5, 56.96, 0.24, 1.25, 1.44, 2.16, 2.16},
        {1, 0.9, 0.64, 37.8, 113.92, 1, 6, 6, 9, 9},
        {1, 1, 1, 42, 178, 1, 6, 6, 9, 9},
        {1.018, 1, 1, 42.756, 178 * 1.00288, 1, 6, 6, 9, 9},
        {0.02, 1, 1, 0.84, 178 * (0.96 * std::pow(0.02, 0.72) + 0.04), 1, 0.21, 3.6384, 0.63, 5.0316},
        {1.5, 1, 1, 42 * 1.12, 178 * 1.0192, 1, 6, 6, 9, 9},          // progress limited to 1.12
        {1, 2, 1, 42 * 1.08, 178, 1, 6, 6, 9, 9},                      // width scale limited to 1.08
        {1, -1, 0.1, 42 * 0.08, 178 * 0.2, 0.24, 0.84, 1.44, 2.16 - 0, 2.16},  // and to 0.08, 0.2
        // A thin tab early in its growth: the depth stops at half the height.
        {0.035, 1, 0.2, 42 * 0.035, 0.2 * 178 * (0.96 * std::pow(0.035, 0.72) + 0.04), 1, 0.3675,
         0.1 * 178 * (0.96 * std::pow(0.035, 0.72) + 0.04), 1.1025, 0},
    };
    for (const auto& c : cases) {
        const NotchGeometry g = SideNotchShape{c.p, c.ws, c.hs}.geometry(content);
        SCOPED_TRACE(testing::Message() << "p " << c.p << " ws " << c.ws << " hs " << c.hs);
        EXPECT_NEAR(g.tab.width, c.width, 1e-3);
        EXPECT_NEAR(g.tab.height, c.height, 1e-2);
        // The tab grows leftwards from a fixed right edge and evenly up and down. At progress
        // 1.018 it is 42.756 wide, so it starts at -0.756.
        EXPECT_NEAR(g.tab.maxX(), 42, 1e-9);
        EXPECT_NEAR(g.tab.y + g.tab.height / 2, 89, 1e-9);
        EXPECT_NEAR(g.openness, c.openness, 1e-9);
        EXPECT_NEAR(g.shoulderWidth, c.shoulderWidth, 1e-3);
        EXPECT_NEAR(g.shoulderDepth, c.shoulderDepth, 1e-3);
        // A corner cannot be wider than what the shoulder leaves: 0.84 - 0.21 = 0.63 at progress
        // 0.02.
        EXPECT_NEAR(g.cornerRadiusX, std::min(c.rx, g.tab.width - g.shoulderWidth), 1e-3);
        EXPECT_NEAR(g.cornerRadiusY, c.ry, 1e-3);
    }
}

TEST(SideNotchShape, NoOutlineUpToATinyProgress) {
    // The limit itself still gives an empty path; 0.0011 is just past it.
    for (double p : {-1.0, 0.0, 0.001}) EXPECT_TRUE(SideNotchShape({p, 1, 1}).path(content).empty()) << p;
    EXPECT_FALSE(SideNotchShape({0.0011, 1, 1}).path(content).empty());
}

TEST(SideNotchShape, OutlineFillsExactlyTheTabRectangle) {
    for (const SideNotchShape shape : {SideNotchShape{1, PillLayout::idleWidthScale, 0.32}, SideNotchShape{1, 0.9, 0.64},
                                       SideNotchShape{1.018, 1, 1}, SideNotchShape{0.02, 1, 1}}) {
        const NotchRect tab = shape.geometry(content).tab;
        double minX = 1e9, maxX = -1e9, minY = 1e9, maxY = -1e9;
        // A cubic lies in the hull of its points, so the points bound the outline.
        const auto include = [&](NotchPoint p) {
            minX = std::min(minX, p.x), maxX = std::max(maxX, p.x);
            minY = std::min(minY, p.y), maxY = std::max(maxY, p.y);
        };
        for (const auto& element : shape.path(content)) {
            include(element.to);
            // Counting the control points makes the check stricter: they too must stay inside the
            // tab, not only the curve.
            if (element.kind == NotchPathElement::Kind::cubic) include(element.control1), include(element.control2);
        }
        EXPECT_NEAR(minX, tab.x, 1e-9) << shape.progress;
        EXPECT_NEAR(maxX, 42, 1e-9);
        EXPECT_NEAR(minY, tab.y, 1e-9);
        EXPECT_NEAR(maxY, tab.maxY(), 1e-9);
    }
}

// The outline as a polyline, each cubic cut into short chords.
std::vector<NotchPoint> flatten(const std::vector<NotchPathElement>& path) {
    std::vector<NotchPoint> points;
    for (const auto& e : path) {
        if (e.kind == NotchPathElement::Kind::cubic) {
            // A cubic starts where the previous element ended, so a path must not open with one.
            // The point is copied because push_back may move the storage.
            const NotchPoint p0 = points.back();
            // Starts at 1 since the start point is already in the list; the last step, t = 1,
            // lands on the end point.
            for (int i = 1; i <= 24; ++i) {
                const double t = i / 24.0, u = 1 - t;
                points.push_back({u * u * u * p0.x + 3 * u * u * t * e.control1.x + 3 * u * t * t * e.control2.x + t * t * t * e.to.x,
                                  u * u * u * p0.y + 3 * u * u * t * e.control1.y + 3 * u * t * t * e.control2.y + t * t * t * e.to.y});
            }
        } else {
            points.push_back(e.to);
        }
    }
    return points;
}

// Twice the signed area of the triangle: the sign tells on which side of the line from o to a the
// point b lies, and zero means all three are in line.
double cross(NotchPoint o, NotchPoint a, NotchPoint b) { return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x); }

// Two chords cross when each one's ends lie strictly on both sides of the other.
bool properlyCross(NotchPoint a, NotchPoint b, NotchPoint c, NotchPoint d) {
    // Chords that only touch, or lie along each other, give values near zero and do not count as
    // crossing.
    const double eps = 1e-9;
    const double d1 = cross(c, d, a), d2 = cross(c, d, b), d3 = cross(a, b, c), d4 = cross(a, b, d);
    return ((d1 > eps && d2 < -eps) || (d1 < -eps && d2 > eps)) && ((d3 > eps && d4 < -eps) || (d3 < -eps && d4 > eps));
}

TEST(SideNotchShape, OutlineNeverCrossesItself) {
    const NotchRect frames[] = {content, {0, 0, 34, 98}, {0, 0, 30, 40}, {0, 0, 34, 178}};
    // 4 frames, 10 progresses, 6 width scales and 5 height scales make 1200 outlines.
    for (const NotchRect& frame : frames)
        for (double p : {0.0015, 0.01, 0.02, 0.035, 0.06, 0.2, 0.5, 1.0, 1.018, 1.12})
            for (double ws : {0.08, PillLayout::idleWidthScale, 0.3, 0.9, 1.0, 1.08})
                for (double hs : {0.2, 0.32, 0.64, 1.0, 1.08}) {
                    const auto points = flatten(SideNotchShape{p, ws, hs}.path(frame));
                    bool crossed = false;
                    // Each pair of chords is compared once. The inner index starts two further on
                    // because neighbours share an end point, and both loops stop at the first
                    // crossing.
                    for (std::size_t i = 0; i + 1 < points.size() && !crossed; ++i)
                        for (std::size_t j = i + 2; j + 1 < points.size() && !crossed; ++j)
                            crossed = properlyCross(points[i], points[i + 1], points[j], points[j + 1]);
                    EXPECT_FALSE(crossed) << frame.width << "x" << frame.height << " p " << p << " ws " << ws << " hs " << hs;
                }
}

TEST(ProcessingIndicator, BarWidthsAndOpacitiesFollowTheSweep) {
    // The weight is 1 under the highlight and falls with the distance d, counted in bars.
    const auto g = [](double d, double sigma) { return std::exp(-0.5 * (d / sigma) * (d / sigma)); };
    const double cycle = 1.05;
    // In one cycle the highlight goes from one bar before the first to one past the last, so 7
    // bars make 9 steps and its position is 9 * t / cycle - 1. Four ninths in, that is 3, the
    // middle bar; at 0.999 it is 7.991, which is 1.991 from bar 6. With reduced motion the time
    // has no effect and the spread is 1.05 instead of 0.82.
    const struct { bool reduceMotion; int bars; int index; double time; double weight; } cases[] = {
        {false, 7, 0, 0.0, g(1, 0.82)},                 // the highlight starts one bar above the first
        {false, 7, 3, cycle * 4 / 9, 1},                // and is on the middle bar four ninths in
        {false, 7, 0, cycle * 4 / 9, g(3, 0.82)},
        {false, 7, 6, 100 * cycle + cycle * 7 / 9, 1},  // every cycle alike
        {false, 7, 6, cycle * 0.999, g(1.991, 0.82)},
        {true, 7, 3, 0.4, 1},                           // still, on the middle bar
        {true, 7, 0, 0.9, g(3, 1.05)},
        {true, 7, 5, 0.1, g(2, 1.05)},
        {true, 1, 0, 0.3, 1},
        {false, 1, 0, cycle / 3 * 1, 1},                // one bar: the sweep passes it once
    };
    for (const auto& c : cases) {
        ProcessingIndicator indicator;
        indicator.reduceMotion = c.reduceMotion;
        indicator.barCount = c.bars;
        const auto bar = indicator.bar(c.index, c.time);
        SCOPED_TRACE(testing::Message() << "bar " << c.index << " of " << c.bars << " at " << c.time);
        // The weight moves the width from 5.5 to 25.5 and the opacity from 0.26 to 1, so a bar far
        // from the highlight stays faintly visible.
        EXPECT_NEAR(bar.width, 5.5 + 20 * c.weight, 1e-3);
        EXPECT_NEAR(bar.opacity, 0.26 + 0.74 * c.weight, 1e-3);
        EXPECT_NEAR(bar.glowOpacity, 0.22 * c.weight, 1e-3);
    }
    EXPECT_NEAR(ProcessingIndicator{}.columnHeight(), 34.6, 1e-9);
}

}  // namespace
}  // namespace murmurline
