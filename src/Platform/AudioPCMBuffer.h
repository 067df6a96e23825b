#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "Platform/AudioFormat.h"

namespace murmurline {

// A block of PCM audio in one format, with room for `frameCapacity` frames of which the
// first `frameLength` hold samples. Float data is reachable only for 32-bit float formats and
// 16-bit data only for 16-bit formats, as with the system's own audio buffers, so a consumer
// that needs floats checks `hasFloatChannelData()`.
class AudioPCMBuffer {
public:
    AudioPCMBuffer(AudioFormat format, std::uint32_t frameCapacity);

    const AudioFormat& format() const { return format_; }
    std::uint32_t frameCapacity() const { return frameCapacity_; }
    std::uint32_t frameLength() const { return frameLength_; }
    // Clamped to the capacity.
    void setFrameLength(std::uint32_t frames);

    bool hasFloatChannelData() const;
    // One plane of `frameCapacity × channelCount` samples when interleaved, else plane
    // `channel` of `frameCapacity` samples. Empty for a non-float format or a missing plane.
    std::span<float> floatChannelData(std::uint32_t plane);
    std::span<const float> floatChannelData(std::uint32_t plane) const;
    std::span<std::int16_t> int16ChannelData(std::uint32_t plane);
    std::span<const std::int16_t> int16ChannelData(std::uint32_t plane) const;

private:
    std::size_t planeStride() const;

    AudioFormat format_;
    std::uint32_t frameCapacity_;
    std::uint32_t frameLength_ = 0;
    std::vector<float> floats_;
    std::vector<std::int16_t> int16s_;
};

}  // namespace murmurline
