#pragma once

namespace murmurline {

// The meter's scale: an rms level mapped through decibels so that −50 dBFS and below read 0
// and 0 dBFS reads 1, with a slight curve (power 1.2) that keeps quiet speech visible.
struct InputLevel {
    static constexpr double floorDecibels = -50;
    static constexpr double silenceDecibels = -80;
    static constexpr double curve = 1.2;

    static double fromRMS(double rms);
};

}  // namespace murmurline
