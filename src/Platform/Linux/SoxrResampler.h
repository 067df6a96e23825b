#pragma once

#include "Platform/Resampler.h"

namespace murmurline {

// `Resampler` on libsoxr at its high quality (20-bit precision, linear phase), single-threaded
// so that a capture's conversion never competes with recognition for cores.
class SoxrResampler final : public Resampler {
public:
    std::vector<float> resample(std::span<const float> samples, double inputRate,
                                double outputRate) const override;
    std::unique_ptr<Stream> makeStream(double inputRate, double outputRate) const override;
};

}  // namespace murmurline
