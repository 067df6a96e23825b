#pragma once

#include <optional>
#include <utility>
#include <vector>

namespace murmurline {

class AudioPCMBuffer;

// The samples of one captured audio buffer, copied out of it: the sample rate and one sample
// list per channel, in channel order. Immutable once made.
class LiveAudioChunk {
public:
    LiveAudioChunk(double sampleRate, std::vector<std::vector<float>> channels)
        : sampleRate_(sampleRate), channels_(std::move(channels)) {}

    // A copy of all of the buffer's frames, or none unless the buffer holds 32-bit floats,
    // has frames and channels, and its float data is reachable. Interleaved frames
    // (L0 R0 L1 R1 …) are split into channels.
    static std::optional<LiveAudioChunk> copying(const AudioPCMBuffer& buffer);

    double sampleRate() const { return sampleRate_; }
    const std::vector<std::vector<float>>& channels() const { return channels_; }

    friend bool operator==(const LiveAudioChunk&, const LiveAudioChunk&) = default;

private:
    double sampleRate_;
    std::vector<std::vector<float>> channels_;
};

}  // namespace murmurline
