#include "Audio/LiveAudioAccumulator.h"
#include "Audio/LiveAudioCapture.h"
#include "Audio/LiveAudioChunk.h"
#include "Models/MurmurlineError.h"
#include "Platform/AudioPCMBuffer.h"
#include "Support/ManualRuntime.h"
#include "Support/RecordingResampler.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace murmurline {
namespace {

using Channels = std::vector<std::vector<float>>;

AudioPCMBuffer makeBuffer(AudioFormat format, const std::vector<std::vector<float>>& planes,
                          std::uint32_t frames) {
    AudioPCMBuffer buffer(format, frames + 2);  // spare capacity must not leak into the chunk
    buffer.setFrameLength(frames);
    for (std::uint32_t p = 0; p < planes.size(); ++p) {
        auto plane = buffer.floatChannelData(p);
        std::copy(planes[p].begin(), planes[p].end(), plane.begin());
    }
    return buffer;
}

TEST(LiveAudioChunk, CopiesEveryFrameOfUsableFloatBuffers) {
    using Common = AudioFormat::CommonFormat;
    const struct {
        const char* name;
        AudioFormat format;
        std::vector<std::vector<float>> planes;
        std::uint32_t frames;
        std::optional<Channels> expected;
    } cases[] = {
        {"interleaved stereo", {Common::pcmFloat32, 48000, 2, true}, {{1, 2, 3, 4}}, 2,
         Channels{{1, 3}, {2, 4}}},
        {"planar stereo", {Common::pcmFloat32, 44100, 2, false}, {{1, 2, 3}, {4, 5, 6}}, 3,
         Channels{{1, 2, 3}, {4, 5, 6}}},
        {"mono", {Common::pcmFloat32, 16000, 1, false}, {{0.5f}}, 1, Channels{{0.5f}}},
        {"16-bit integers", {Common::pcmInt16, 16000, 1, false}, {}, 4, std::nullopt},
        {"no frames", {Common::pcmFloat32, 16000, 1, false}, {{}}, 0, std::nullopt},
        {"no channels", {Common::pcmFloat32, 16000, 0, false}, {}, 4, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto chunk = LiveAudioChunk::copying(makeBuffer(c.format, c.planes, c.frames));
        ASSERT_EQ(chunk.has_value(), c.expected.has_value()) << c.name;
        if (!chunk) continue;
        EXPECT_EQ(chunk->channels(), *c.expected) << c.name;
        EXPECT_EQ(chunk->sampleRate(), c.format.sampleRate) << c.name;
    }
}

Task<std::vector<LiveAudioChunk>> readAll(std::shared_ptr<LiveAudioStream> stream) {
    std::vector<LiveAudioChunk> read;
    while (auto chunk = co_await stream->receive()) read.push_back(std::move(*chunk));
    co_return read;
}

TEST(LiveAudioCapture, QueuesUsableBuffersUntilFinishedAndDropsTheRest) {
    ManualRuntime runtime;
    LiveAudioCapture capture;
    const AudioFormat mono = AudioFormat::captureFormat();
    const AudioFormat int16{AudioFormat::CommonFormat::pcmInt16, 16000, 1, false};
    capture.append(makeBuffer(mono, {{0.1f, 0.2f}}, 2));
    capture.append(makeBuffer(int16, {}, 2));
    capture.append(makeBuffer(mono, {{0.3f}}, 1));
    EXPECT_EQ(capture.stream()->queuedCount(), 2u);

    auto reader = runtime.start(readAll(capture.stream()));
    runtime.runUntilIdle();
    EXPECT_FALSE(reader.isDone()) << "an open stream keeps its reader waiting";
    capture.finish();
    capture.append(makeBuffer(mono, {{0.9f}}, 1));
    capture.finish();
    runtime.runUntilIdle();
    ASSERT_TRUE(reader.isDone());
    const auto& read = reader.result();
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].channels(), (Channels{{0.1f, 0.2f}}));
    EXPECT_EQ(read[1].channels(), (Channels{{0.3f}}));
}

TEST(LiveAudioCapture, GoingAwayEndsTheStreamForItsReader) {
    ManualRuntime runtime;
    auto capture = std::make_unique<LiveAudioCapture>();
    auto reader = runtime.start(readAll(capture->stream()));
    runtime.runUntilIdle();
    capture.reset();
    runtime.runUntilIdle();
    ASSERT_TRUE(reader.isDone());
    EXPECT_TRUE(reader.result().empty());
}

TEST(LiveAudioAccumulator, MixesAllChannelsToMonoBeforeResampling) {
    const struct {
        const char* name;
        double rate;
        std::vector<Channels> chunks;
        std::vector<float> mono;
    } cases[] = {
        {"one channel unchanged", 48000, {{{0.25f, -0.5f}}, {{1.0f}}}, {0.25f, -0.5f, 1.0f}},
        {"two channels of 1 and 0", 44100, {{{1, 1}, {0, 0}}, {{1}, {0}}}, {0.5f, 0.5f, 0.5f}},
        {"three channels", 16000, {{{0.3f}, {0.3f}, {0.3f}}}, {0.3f}},
    };
    for (const auto& c : cases) {
        RecordingResampler resampler;
        LiveAudioAccumulator accumulator(resampler);
        for (const auto& channels : c.chunks) accumulator.append(LiveAudioChunk(c.rate, channels));
        const auto samples = accumulator.mono16kSamples();
        const auto calls = resampler.calls();
        ASSERT_EQ(calls.size(), 1u) << c.name;
        ASSERT_EQ(calls[0].samples.size(), c.mono.size()) << c.name;
        for (std::size_t i = 0; i < c.mono.size(); ++i) EXPECT_NEAR(calls[0].samples[i], c.mono[i], 1e-6) << c.name;
        EXPECT_EQ(calls[0].inputRate, c.rate) << c.name;
        EXPECT_EQ(calls[0].outputRate, 16000) << c.name;
        EXPECT_EQ(samples.size(), Resampler::outputFrameCount(c.mono.size(), c.rate, 16000)) << c.name;
        // Not consumed: a second conversion covers the same audio again.
        EXPECT_EQ(accumulator.mono16kSamples(), samples) << c.name;
    }
}

TEST(LiveAudioAccumulator, AdoptsTheFirstRateAndFailsWhenEmpty) {
    RecordingResampler resampler;
    LiveAudioAccumulator accumulator(resampler);
    EXPECT_FALSE(accumulator.sampleRate());
    EXPECT_EQ(accumulator.durationSeconds(), 0);
    try {
        (void)accumulator.mono16kSamples();
        ADD_FAILURE() << "an accumulator without audio converts nothing";
    } catch (const MurmurlineError& error) {
        EXPECT_EQ(error, MurmurlineError::emptyRecording());
    }
    accumulator.append(LiveAudioChunk(48000, {std::vector<float>(24000), std::vector<float>(24000)}));
    accumulator.append(LiveAudioChunk(48000.4, {std::vector<float>(24000), std::vector<float>(24000)}));
    EXPECT_EQ(accumulator.sampleRate(), 48000);
    EXPECT_EQ(accumulator.channelCount(), 2u);
    EXPECT_DOUBLE_EQ(accumulator.durationSeconds(), 1.0);
}

}  // namespace
}  // namespace murmurline
