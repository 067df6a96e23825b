#include "Support/RecordingResampler.h"

#include "Models/MurmurlineError.h"

#include <cmath>
#include <stdexcept>

namespace murmurline {

std::vector<float> RecordingResampler::resample(std::span<const float> samples, double inputRate,
                                                double outputRate) const {
    {
        std::lock_guard lock(mutex_);
        calls_.push_back({std::vector<float>(samples.begin(), samples.end()), inputRate, outputRate});
    }
    if (!(inputRate > 0) || !(outputRate > 0) || !std::isfinite(inputRate) || !std::isfinite(outputRate))
        throw MurmurlineError::audioConversionFailed();
    if (inputRate == outputRate) return {samples.begin(), samples.end()};
    const std::size_t count = outputFrameCount(samples.size(), inputRate, outputRate);
    std::vector<float> output(count);
    for (std::size_t i = 0; i < count; ++i) {
        auto source = static_cast<std::size_t>(static_cast<double>(i) * inputRate / outputRate);
        output[i] = samples.empty() ? 0.0f : samples[std::min(source, samples.size() - 1)];
    }
    return output;
}

std::unique_ptr<Resampler::Stream> RecordingResampler::makeStream(double, double) const {
    throw std::logic_error("RecordingResampler converts in one piece only");
}

std::vector<RecordingResampler::Call> RecordingResampler::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

}  // namespace murmurline
