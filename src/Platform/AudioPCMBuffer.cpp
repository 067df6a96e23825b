#include "Platform/AudioPCMBuffer.h"

#include <algorithm>

namespace murmurline {

AudioPCMBuffer::AudioPCMBuffer(AudioFormat format, std::uint32_t frameCapacity)
    : format_(format), frameCapacity_(frameCapacity) {
    const std::size_t samples = static_cast<std::size_t>(frameCapacity) * format.channelCount;
    if (format.commonFormat == AudioFormat::CommonFormat::pcmFloat32)
        floats_.assign(samples, 0.0f);
    else
        int16s_.assign(samples, 0);
}

void AudioPCMBuffer::setFrameLength(std::uint32_t frames) {
    frameLength_ = std::min(frames, frameCapacity_);
}

bool AudioPCMBuffer::hasFloatChannelData() const {
    return format_.commonFormat == AudioFormat::CommonFormat::pcmFloat32 &&
           format_.channelCount > 0;
}

std::size_t AudioPCMBuffer::planeStride() const {
    return format_.interleaved ? static_cast<std::size_t>(frameCapacity_) * format_.channelCount
                               : frameCapacity_;
}

std::span<float> AudioPCMBuffer::floatChannelData(std::uint32_t plane) {
    if (floats_.empty() || plane >= format_.planeCount()) return {};
    return std::span(floats_).subspan(plane * planeStride(), planeStride());
}

std::span<const float> AudioPCMBuffer::floatChannelData(std::uint32_t plane) const {
    return const_cast<AudioPCMBuffer*>(this)->floatChannelData(plane);
}

std::span<std::int16_t> AudioPCMBuffer::int16ChannelData(std::uint32_t plane) {
    if (int16s_.empty() || plane >= format_.planeCount()) return {};
    return std::span(int16s_).subspan(plane * planeStride(), planeStride());
}

std::span<const std::int16_t> AudioPCMBuffer::int16ChannelData(std::uint32_t plane) const {
    return const_cast<AudioPCMBuffer*>(this)->int16ChannelData(plane);
}

}  // namespace murmurline
