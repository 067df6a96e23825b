#pragma once

#include <vector>

namespace murmurline {

struct NotchPoint {
    double x = 0, y = 0;
};

// A rectangle in view coordinates, y growing downwards.
struct NotchRect {
    double x = 0, y = 0, width = 0, height = 0;
    double maxX() const { return x + width; }
    double maxY() const { return y + height; }
    double midY() const { return y + height / 2; }
};

// One step of an outline: a move, a line or a cubic curve to `to`, or the closing line.
struct NotchPathElement {
    enum class Kind { move, line, cubic, close };
    Kind kind;
    NotchPoint to;
    NotchPoint control1{}, control2{};
};

// The sizes an outline is built from: the tab rectangle, its concave shoulders against the
// right edge and the radii of its two left corners.
struct NotchGeometry {
    NotchRect tab;
    double shoulderWidth = 0, shoulderDepth = 0;
    double cornerRadiusX = 0, cornerRadiusY = 0;
    double openness = 0, entry = 0;
};

// The outline of the overlay's tab: a rounded body hugging the right edge of its rectangle,
// joined to that edge by two concave shoulders, as if it grew out of the screen edge.
struct SideNotchShape {
    static constexpr double maximumProgress = 1.12;
    static constexpr double ellipseFactor = 0.55228475;  // a quarter ellipse as one cubic

    double progress = 1;
    double widthScale = 1;
    double heightScale = 1;

    // Empty when the progress is 0.001 or less.
    bool isEmpty() const { return progress <= 0.001; }
    NotchGeometry geometry(const NotchRect& bounds) const;
    // Nothing for an empty outline; else one closed subpath.
    std::vector<NotchPathElement> path(const NotchRect& bounds) const;
};

}  // namespace murmurline
