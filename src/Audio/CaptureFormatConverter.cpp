#include "Audio/CaptureFormatConverter.h"

#include <algorithm>

namespace murmurline {

CaptureFormatConverter::CaptureFormatConverter(const Resampler& resampler)
    : resampler_(resampler) {}

std::optional<AudioPCMBuffer> CaptureFormatConverter::asBuffer(std::vector<float> samples) {
    if (samples.empty()) return std::nullopt;
    AudioPCMBuffer buffer(AudioFormat::captureFormat(), static_cast<std::uint32_t>(samples.size()));
    std::copy(samples.begin(), samples.end(), buffer.floatChannelData(0).begin());
    buffer.setFrameLength(static_cast<std::uint32_t>(samples.size()));
    return buffer;
}

std::optional<AudioPCMBuffer> CaptureFormatConverter::convert(const AudioPCMBuffer& buffer) {
    const AudioFormat& format = buffer.format();
    const std::uint32_t frames = buffer.frameLength();
    if (!buffer.hasFloatChannelData() || frames == 0 || !format.isValid()) return std::nullopt;

    std::vector<float> drained;
    if (!inputFormat_ || inputFormat_->sampleRate != format.sampleRate) {
        if (stream_) drained = stream_->flush();
        stream_ = resampler_.makeStream(format.sampleRate, AudioFormat::captureFormat().sampleRate);
    }
    inputFormat_ = format;

    const std::uint32_t channels = format.channelCount;
    mono_.assign(frames, 0.0f);
    if (channels == 1) {
        const auto plane = buffer.floatChannelData(0);
        std::copy_n(plane.begin(), frames, mono_.begin());
    } else {
        const float factor = 1.0f / static_cast<float>(channels);
        if (format.interleaved) {
            const auto samples = buffer.floatChannelData(0);
            for (std::uint32_t k = 0; k < frames; ++k) {
                float sum = 0;
                for (std::uint32_t c = 0; c < channels; ++c)
                    sum += samples[static_cast<std::size_t>(k) * channels + c] * factor;
                mono_[k] = sum;
            }
        } else {
            for (std::uint32_t c = 0; c < channels; ++c) {
                const auto plane = buffer.floatChannelData(c);
                for (std::uint32_t k = 0; k < frames; ++k) mono_[k] += plane[k] * factor;
            }
        }
    }
    std::vector<float> converted = stream_->process(mono_);
    if (!drained.empty()) converted.insert(converted.begin(), drained.begin(), drained.end());
    return asBuffer(std::move(converted));
}

std::optional<AudioPCMBuffer> CaptureFormatConverter::flush() {
    if (!stream_) return std::nullopt;
    std::vector<float> tail = stream_->flush();
    stream_.reset();
    inputFormat_.reset();
    return asBuffer(std::move(tail));
}

}  // namespace murmurline
