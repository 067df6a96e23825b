#pragma once

#include <QRectF>

#include <algorithm>

class QPainter;

namespace murmurline {

// The overlay's content while speech is processed: a short column of thin white bars with a
// highlight sweeping down it once per cycle, or a still highlight on the middle bar when the
// user asks for reduced motion. The sweep is read off `time` (seconds on the monotonic
// clock), so every indicator in the process is in step.
struct ProcessingIndicator {
    static constexpr double barHeight = 2.2;
    static constexpr double barSpacing = 3.2;
    static constexpr double narrowest = 5.5;
    static constexpr double widening = 20;

    const char* accessibilityLabel = "Transcribing";
    int barCount = 7;
    double cycleDuration = 1.05;
    bool reduceMotion = false;

    struct Bar {
        double width = 0;
        double opacity = 0;
        double glowOpacity = 0;
        double glowRadius = 0;
    };

    // The highlight's weight on bar `index`: 1 at its centre, falling off as a Gaussian.
    double highlight(int index, double time) const;
    Bar bar(int index, double time) const;
    double columnHeight() const { return barCount * barHeight + std::max(barCount - 1, 0) * barSpacing; }
    bool needsFrames() const { return !reduceMotion && barCount > 0; }

    void paint(QPainter& painter, const QRectF& frame, double time) const;
};

}  // namespace murmurline
