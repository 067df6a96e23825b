#include "Audio/CaptureFormatConverter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "Platform/Linux/SoxrResampler.h"

namespace murmurline {
namespace {

using CommonFormat = AudioFormat::CommonFormat;

AudioPCMBuffer interleaved(double rate, std::uint32_t channels, std::uint32_t frames,
                           const std::function<float(std::uint32_t frame, std::uint32_t channel)>& sample) {
    AudioPCMBuffer buffer({CommonFormat::pcmFloat32, rate, channels, true}, frames);
    auto samples = buffer.floatChannelData(0);
    for (std::uint32_t k = 0; k < frames; ++k)
        for (std::uint32_t c = 0; c < channels; ++c) samples[k * channels + c] = sample(k, c);
    buffer.setFrameLength(frames);
    return buffer;
}

std::vector<float> samplesOf(const std::optional<AudioPCMBuffer>& buffer) {
    if (!buffer) return {};
    EXPECT_EQ(buffer->format(), AudioFormat::captureFormat());
    const auto plane = buffer->floatChannelData(0);
    return {plane.begin(), plane.begin() + buffer->frameLength()};
}

TEST(CaptureFormatConverter, SixteenKilohertzMonoPassesThrough) {
    SoxrResampler resampler;
    CaptureFormatConverter converter(resampler);
    const auto input = interleaved(16000, 1, 5, [](std::uint32_t k, std::uint32_t) { return 0.1f * k; });
    EXPECT_EQ(samplesOf(converter.convert(input)), (std::vector<float>{0.0f, 0.1f, 0.2f, 0.3f, 0.4f}));
    EXPECT_FALSE(converter.flush());
}

TEST(CaptureFormatConverter, AveragesChannelsInEitherLayout) {
    SoxrResampler resampler;
    CaptureFormatConverter converter(resampler);
    const auto stereo =
        interleaved(16000, 2, 4, [](std::uint32_t, std::uint32_t c) { return c == 0 ? 1.0f : 0.0f; });
    EXPECT_EQ(samplesOf(converter.convert(stereo)), std::vector<float>(4, 0.5f));

    AudioPCMBuffer planes({CommonFormat::pcmFloat32, 16000, 3, false}, 2);
    const float values[] = {0.3f, 0.6f, 0.9f};
    for (std::uint32_t c = 0; c < 3; ++c)
        std::fill_n(planes.floatChannelData(c).begin(), 2, values[c]);
    planes.setFrameLength(2);
    const auto mixed = samplesOf(converter.convert(planes));
    ASSERT_EQ(mixed.size(), 2u);
    EXPECT_NEAR(mixed[0], 0.6f, 1e-6);
}

TEST(CaptureFormatConverter, ConvertsDeviceRateExactlyAcrossBuffers) {
    SoxrResampler resampler;
    CaptureFormatConverter converter(resampler);
    std::vector<float> output;
    std::uint32_t frame = 0;
    // 10 s of 48 kHz stereo in 20 ms buffers: a 300 Hz tone, opposite offsets per channel.
    for (int i = 0; i < 500; ++i) {
        const auto buffer = interleaved(48000, 2, 960, [&](std::uint32_t k, std::uint32_t c) {
            const float tone = 0.5f * std::sin(2 * std::numbers::pi_v<float> * 300 * (frame + k) / 48000);
            return tone + (c == 0 ? 0.2f : -0.2f);
        });
        frame += 960;
        const auto converted = samplesOf(converter.convert(buffer));
        output.insert(output.end(), converted.begin(), converted.end());
    }
    const auto tail = samplesOf(converter.flush());
    output.insert(output.end(), tail.begin(), tail.end());
    ASSERT_EQ(output.size(), 160000u);
    double worst = 0;
    for (std::size_t i = 1000; i < output.size() - 1000; ++i) {
        const double ideal = 0.5 * std::sin(2 * std::numbers::pi * 300 * i / 16000);
        worst = std::max(worst, std::abs(output[i] - ideal));
    }
    EXPECT_LT(worst, 1e-3);
}

TEST(CaptureFormatConverter, UnusableBuffersYieldNothing) {
    SoxrResampler resampler;
    CaptureFormatConverter converter(resampler);
    AudioPCMBuffer integers({CommonFormat::pcmInt16, 16000, 1, true}, 16);
    integers.setFrameLength(16);
    AudioPCMBuffer empty(AudioFormat::captureFormat(), 16);
    AudioPCMBuffer noChannels({CommonFormat::pcmFloat32, 16000, 0, true}, 16);
    noChannels.setFrameLength(16);
    AudioPCMBuffer noRate({CommonFormat::pcmFloat32, 0, 1, true}, 16);
    noRate.setFrameLength(16);
    for (const auto* buffer : {&integers, &empty, &noChannels, &noRate})
        EXPECT_FALSE(converter.convert(*buffer));
}

TEST(CaptureFormatConverter, NewDeviceRateDrainsThePreviousConversionFirst) {
    SoxrResampler resampler;
    CaptureFormatConverter converter(resampler);
    std::size_t frames = 0;
    const auto one = [](std::uint32_t, std::uint32_t) { return 0.25f; };
    for (int i = 0; i < 10; ++i) frames += samplesOf(converter.convert(interleaved(44100, 1, 441, one))).size();
    frames += samplesOf(converter.convert(interleaved(16000, 1, 160, one))).size();
    frames += samplesOf(converter.flush()).size();
    EXPECT_EQ(frames, 1600u + 160u);
}

}  // namespace
}  // namespace murmurline
