#pragma once

namespace murmurline {

// The overlay's layout constants, in points: the tab and its content are laid out in
// `contentWidth` × `contentHeight`, with a free margin on the leading side and above and
// below for the overshoot; no margin on the trailing side, so the tab touches the screen edge.
struct PillLayout {
    static constexpr double contentWidth = 42;
    static constexpr double contentHeight = 178;
    static constexpr double renderInset = 8;
    static constexpr double idleProtrusion = 5;
    static constexpr double idleWidthScale = idleProtrusion / contentWidth;
    static constexpr double idleHeightScale = 0.32;
    static constexpr double windowWidth = contentWidth + renderInset;
    static constexpr double windowHeight = contentHeight + 2 * renderInset;
};

}  // namespace murmurline
