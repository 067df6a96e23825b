/*
 * Computes and draws the column of bars from the time alone, keeping no state between frames. One
 * weight per bar, from highlight(), drives its width, opacity and glow in bar(), and paint()
 * stacks the results around the frame's centre.
 */
#include "Background/ProcessingIndicator.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

namespace murmurline {

double ProcessingIndicator::highlight(int index, double time) const {
    const int n = barCount;
    double d = 0, sigma = 0;
    if (reduceMotion) {
        d = std::abs(index - (n - 1) / 2.0);
        sigma = 1.05;
    } else {
        const double phase = std::fmod(std::max(time, 0.0), cycleDuration);
        // From one bar above the first to one below the last, then back to the top.
        const double centre = phase / cycleDuration * (n + 2) - 1;
        // Halfway through a cycle with 7 bars the centre is 0.5 * 9 - 1 = 3.5, so bars 3 and 4
        // each weigh about 0.83.
        d = std::abs(index - centre);
        sigma = 0.82;
    }
    return std::exp(-0.5 * (d / sigma) * (d / sigma));
}

ProcessingIndicator::Bar ProcessingIndicator::bar(int index, double time) const {
    const double g = highlight(index, time);
    return {narrowest + widening * g, 0.26 + 0.74 * g, 0.22 * g, 3 * g};
}

void ProcessingIndicator::paint(QPainter& painter, const QRectF& frame, double time) const {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    // setOpacity() replaces the painter's value, so each opacity below is multiplied by the
    // caller's to keep a fade of the whole content.
    const double baseOpacity = painter.opacity();
    double y = frame.center().y() - columnHeight() / 2;
    for (int i = 0; i < barCount; ++i, y += barHeight + barSpacing) {
        const Bar b = bar(i, time);
        const QRectF capsule(frame.center().x() - b.width / 2, y, b.width, barHeight);
        // The glow: a few widening, fading capsules in place of a blurred shadow.
        if (b.glowRadius > 0.05) {
            // Largest ring first, at 1/6, 2/6 and then 3/6 of the glow's opacity; the rings
            // overlap, so the light builds up towards the bar.
            for (int ring = 3; ring >= 1; --ring) {
                const double grow = b.glowRadius * ring / 3;
                painter.setOpacity(baseOpacity * b.glowOpacity * (4 - ring) / 6);
                painter.setBrush(Qt::white);
                const QRectF halo = capsule.adjusted(-grow, -grow, grow, grow);
                painter.drawRoundedRect(halo, halo.height() / 2, halo.height() / 2);
            }
        }
        painter.setOpacity(baseOpacity * b.opacity);
        painter.setBrush(Qt::white);
        painter.drawRoundedRect(capsule, barHeight / 2, barHeight / 2);
    }
    painter.restore();
}

}  // namespace murmurline
