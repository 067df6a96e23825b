#pragma once

#include <QColor>
#include <QRectF>

#include <array>

class QPainter;

namespace murmurline {

// A microphone level drawn as 17 capsules with a fixed, symmetric length profile; while the
// microphone is not delivering audio yet, a dimmed bump sweeps along them instead.
//
// A value: its users rebuild it whenever an input changes and paint it into the frame they
// give it. The warm-up sweep is read off `time` (seconds on the monotonic clock), so every
// warming waveform in the process moves in step.
struct LiveAudioWaveform {
    enum class Orientation { horizontal, vertical };

    static constexpr std::array<double, 17> barProfile = {
        0.22, 0.31, 0.27, 0.45, 0.39, 0.63, 0.55, 0.82, 1.0,
        0.82, 0.55, 0.63, 0.39, 0.45, 0.27, 0.31, 0.22};
    static constexpr int barCount = static_cast<int>(barProfile.size());
    static constexpr double warmupCycle = 1.4;
    static constexpr double warmingOpacity = 0.24;
    // The implicit animations its users run: a level change and the warm-up switch.
    static constexpr double levelAnimationDuration = 0.045;
    static constexpr double warmupAnimationDuration = 0.42;

    double level = 0;
    Orientation orientation = Orientation::vertical;
    QColor color = Qt::white;
    double barThickness = 2.3;
    double spacing = 3.35;
    double minimumExtent = 3.5;
    bool isWarmingUp = false;
    bool reduceMotion = false;
    double noiseGate = 0.055;
    double maximumResponsiveLevel = 0.68;

    // The length of bar `index` in `available` points, at `time`.
    double extent(int index, double available, double time) const;
    double liveExtent(int index, double available) const;
    double warmupExtent(int index, double available, double time) const;
    // A factor of the span, at most 0.34.
    static double warmupResponse(int index, double phase, bool animated);
    // Only a warming waveform with motion allowed needs frames between input changes.
    bool needsFrames() const { return isWarmingUp && !reduceMotion; }
    const char* accessibilityLabel() const {
        return isWarmingUp ? "Microphone starting" : "Live microphone level";
    }

    // Paints the bars into `frame`. `warmth` blends from the live shape (0) to the warm-up
    // shape and its dimming (1), so the switch between them can be animated by the user.
    void paint(QPainter& painter, const QRectF& frame, double time, double warmth) const;
    void paint(QPainter& painter, const QRectF& frame, double time) const {
        paint(painter, frame, time, isWarmingUp ? 1.0 : 0.0);
    }
};

}  // namespace murmurline
