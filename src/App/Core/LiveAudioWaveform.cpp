/*
 * Turns a microphone level or a clock time into bar lengths and draws them as capsules centred in
 * a frame. The live and warm-up shapes are computed separately, each adding a share of the
 * remaining span to minimumExtent, and paint mixes the two by warmth. Nothing is remembered
 * between calls, so equal fields and arguments give the same picture. Bar indexes must lie in 0 to
 * 16, as the profile is read unchecked.
 */
#include "App/Core/LiveAudioWaveform.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace murmurline {

double LiveAudioWaveform::extent(int index, double available, double time) const {
    return isWarmingUp ? warmupExtent(index, available, time) : liveExtent(index, available);
}

double LiveAudioWaveform::liveExtent(int index, double available) const {
    const double span = std::max(available, minimumExtent) - minimumExtent;
    // Divided by the responsive level itself, not by its distance from the gate: full length
    // is reached at 0.735.
    const double r = std::clamp((level - noiseGate) / maximumResponsiveLevel, 0.0, 1.0);
    // The exponent below 1 lifts quiet levels: at level 0.395 r is 0.5 and its power about 0.62,
    // so with 23.5 points available the middle bar is about 15.8 long.
    return minimumExtent + span * std::pow(r, 0.7) * barProfile[static_cast<std::size_t>(index)];
}

double LiveAudioWaveform::warmupExtent(int index, double available, double time) const {
    const double span = std::max(available, minimumExtent) - minimumExtent;
    // Time 3.5 leaves 0.7 of the 1.4 second cycle, so the phase is 0.5; a negative time counts as
    // 0.
    const double phase = reduceMotion ? 0.0 : std::fmod(std::max(time, 0.0), warmupCycle) / warmupCycle;
    return minimumExtent + span * warmupResponse(index, phase, !reduceMotion);
}

double LiveAudioWaveform::warmupResponse(int index, double phase, bool animated) {
    const double weight = 0.4 * barProfile[static_cast<std::size_t>(index)] + 0.6;
    if (!animated) return 0.12 * weight;
    const double position = static_cast<double>(index) / (barCount - 1);
    double d = std::abs(position - phase);
    d = std::min(d, 1.0 - d);  // around a circle: the bump leaving the last bar re-enters at the first
    const double bump = std::exp(-0.5 * (d / 0.16) * (d / 0.16));
    const double breath = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * phase);
    return 0.2 * bump + (0.1 + 0.04 * breath) * weight;
}

void LiveAudioWaveform::paint(QPainter& painter, const QRectF& frame, double time, double warmth) const {
    const bool vertical = orientation == Orientation::vertical;
    const double available = vertical ? frame.width() : frame.height();
    const double stack = barCount * barThickness + (barCount - 1) * spacing;
    const double start = (vertical ? frame.center().y() : frame.center().x()) - stack / 2;
    warmth = std::clamp(warmth, 0.0, 1.0);

    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    // Scales the opacity the caller has set instead of replacing it; warmth 0.5 gives a factor of
    // 0.62.
    painter.setOpacity(painter.opacity() * (1.0 + (warmingOpacity - 1.0) * warmth));
    for (int i = 0; i < barCount; ++i) {
        const double length = liveExtent(i, available) * (1 - warmth) + warmupExtent(i, available, time) * warmth;
        const double along = start + i * (barThickness + spacing);
        const QRectF bar = vertical ? QRectF(frame.center().x() - length / 2, along, length, barThickness)
                                    : QRectF(along, frame.center().y() - length / 2, barThickness, length);
        const double radius = barThickness / 2;
        painter.drawRoundedRect(bar, radius, radius);
    }
    painter.restore();
}

}  // namespace murmurline
