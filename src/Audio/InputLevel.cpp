#include "Audio/InputLevel.h"

#include <algorithm>
#include <cmath>

namespace murmurline {

double InputLevel::fromRMS(double rms) {
    const double decibels = rms > 0 ? 20 * std::log10(rms) : silenceDecibels;
    if (!std::isfinite(decibels)) return 0;
    const double scaled = std::clamp((decibels - floorDecibels) / -floorDecibels, 0.0, 1.0);
    return std::pow(scaled, curve);
}

}  // namespace murmurline
