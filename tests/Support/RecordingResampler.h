#pragma once

#include "Platform/Resampler.h"

#include <mutex>
#include <span>
#include <vector>

namespace murmurline {

// A resampler that remembers what it was asked to convert and answers with the exact frame
// count by picking the nearest input sample: enough to see what reaches the conversion.
class RecordingResampler final : public Resampler {
public:
    struct Call {
        std::vector<float> samples;
        double inputRate;
        double outputRate;
    };

    std::vector<float> resample(std::span<const float> samples, double inputRate,
                                double outputRate) const override;
    std::unique_ptr<Stream> makeStream(double inputRate, double outputRate) const override;

    std::vector<Call> calls() const;

private:
    mutable std::mutex mutex_;
    mutable std::vector<Call> calls_;
};

}  // namespace murmurline
