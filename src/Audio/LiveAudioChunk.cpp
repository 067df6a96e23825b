#include "Audio/LiveAudioChunk.h"

#include "Platform/AudioPCMBuffer.h"

namespace murmurline {

std::optional<LiveAudioChunk> LiveAudioChunk::copying(const AudioPCMBuffer& buffer) {
    const AudioFormat& format = buffer.format();
    const std::size_t frames = buffer.frameLength();
    const std::size_t channelCount = format.channelCount;
    if (format.commonFormat != AudioFormat::CommonFormat::pcmFloat32 || frames == 0 ||
        channelCount == 0 || !buffer.hasFloatChannelData())
        return std::nullopt;

    std::vector<std::vector<float>> channels(channelCount);
    if (format.interleaved) {
        const std::span<const float> plane = buffer.floatChannelData(0);
        if (plane.size() < frames * channelCount) return std::nullopt;
        for (std::size_t c = 0; c < channelCount; ++c) {
            std::vector<float>& channel = channels[c];
            channel.resize(frames);
            for (std::size_t k = 0; k < frames; ++k) channel[k] = plane[c + k * channelCount];
        }
    } else {
        for (std::size_t c = 0; c < channelCount; ++c) {
            const std::span<const float> plane = buffer.floatChannelData(static_cast<std::uint32_t>(c));
            if (plane.size() < frames) return std::nullopt;
            channels[c].assign(plane.begin(), plane.begin() + static_cast<std::ptrdiff_t>(frames));
        }
    }
    return LiveAudioChunk(format.sampleRate, std::move(channels));
}

}  // namespace murmurline
