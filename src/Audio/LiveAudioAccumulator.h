#pragma once

#include "Audio/LiveAudioChunk.h"

#include <cstddef>
#include <optional>
#include <vector>

namespace murmurline {

class Resampler;

// The audio one streaming recognition has gathered so far, one sample list per channel, and
// its conversion to what the recognizer reads.
//
// The first chunk fixes the sample rate and the channel count; the caller appends only
// chunks that match them and have channels of equal length, so the lists always have equal
// length. Appending costs amortized time linear in the chunk. Nothing is consumed: each
// conversion covers everything from the first sample.
class LiveAudioAccumulator {
public:
    static constexpr double recognitionSampleRate = 16000;

    // `resampler` outlives the accumulator.
    explicit LiveAudioAccumulator(const Resampler& resampler) : resampler_(&resampler) {}

    void append(const LiveAudioChunk& chunk);

    // The adopted rate; absent until the first chunk.
    std::optional<double> sampleRate() const { return sampleRate_; }
    std::size_t channelCount() const { return channels_.size(); }
    // Frames gathered: the length of the first channel.
    std::size_t frameCount() const { return channels_.empty() ? 0 : channels_.front().size(); }
    // Frames ÷ adopted rate; 0 without audio.
    double durationSeconds() const;

    // Everything gathered, mixed to mono (each channel weighted 1/N) and resampled to
    // 16 kHz. Fails with `MurmurlineError::emptyRecording` when nothing was gathered; the
    // resampler's failures pass through.
    std::vector<float> mono16kSamples() const;

private:
    const Resampler* resampler_;
    std::optional<double> sampleRate_;
    std::vector<std::vector<float>> channels_;
};

}  // namespace murmurline
