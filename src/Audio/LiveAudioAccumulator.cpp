#include "Audio/LiveAudioAccumulator.h"

#include "Models/MurmurlineError.h"
#include "Platform/Resampler.h"

#include <algorithm>

namespace murmurline {

void LiveAudioAccumulator::append(const LiveAudioChunk& chunk) {
    if (!sampleRate_) {
        sampleRate_ = chunk.sampleRate();
        channels_.assign(chunk.channels().size(), {});
    }
    const auto& incoming = chunk.channels();
    for (std::size_t c = 0; c < channels_.size() && c < incoming.size(); ++c)
        channels_[c].insert(channels_[c].end(), incoming[c].begin(), incoming[c].end());
}

double LiveAudioAccumulator::durationSeconds() const {
    if (!sampleRate_ || *sampleRate_ <= 0) return 0;
    return static_cast<double>(frameCount()) / *sampleRate_;
}

std::vector<float> LiveAudioAccumulator::mono16kSamples() const {
    if (!sampleRate_ || channels_.empty() || channels_.front().empty())
        throw MurmurlineError::emptyRecording();

    if (channels_.size() == 1)
        return resampler_->resample(channels_.front(), *sampleRate_, recognitionSampleRate);

    std::vector<float> mono(channels_.front().size(), 0.0f);
    const float factor = 1.0f / static_cast<float>(channels_.size());
    for (const auto& channel : channels_) {
        const std::size_t count = std::min(channel.size(), mono.size());
        for (std::size_t i = 0; i < count; ++i) mono[i] += channel[i] * factor;
    }
    return resampler_->resample(mono, *sampleRate_, recognitionSampleRate);
}

}  // namespace murmurline
