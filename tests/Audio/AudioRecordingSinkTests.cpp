/*
 * Pushes small buffers through an AudioRecordingSink that writes to a fake file. One call to
 * receive writes the buffer, counts its frames, updates the meter level and hands the buffer on to
 * a callback. The fixture's callback notes what it was given and how much the file held by then,
 * which makes the order of those steps visible. A write limit in the fake brings about the failure
 * case.
 */
#include "Audio/AudioRecordingSink.h"

#include <gtest/gtest.h>

#include <cmath>

#include "Support/FakeAudioFiles.h"

namespace murmurline {
namespace {

// The buffer is created at exactly the size of the samples and its frame length is then set to
// match, so all of it counts as audio.
AudioPCMBuffer mono(std::vector<float> samples) {
    AudioPCMBuffer buffer(AudioFormat::captureFormat(), static_cast<std::uint32_t>(samples.size()));
    std::copy(samples.begin(), samples.end(), buffer.floatChannelData(0).begin());
    buffer.setFrameLength(static_cast<std::uint32_t>(samples.size()));
    return buffer;
}

class AudioRecordingSinkTest : public ::testing::Test {
protected:
    AudioRecordingSink makeSink() {
        return AudioRecordingSink(
            AudioFormat::captureFormat(),
            files.createForWriting(folder / "sink.caf", AudioFormat::captureFormat()),
            [this](const AudioPCMBuffer& buffer) {
                handedFrames.push_back(buffer.frameLength());
                // Read inside the callback, so it shows whether the write came first. If the
                // buffer were handed on before being written, the first entry would be 0 instead
                // of 8000.
                framesInFileWhenHanded.push_back(files.file(folder / "sink.caf")->frames());
            });
    }
    std::filesystem::path folder = std::filesystem::temp_directory_path();
    FakeAudioFiles files;
    std::vector<std::uint32_t> handedFrames;
    std::vector<std::int64_t> framesInFileWhenHanded;

    void TearDown() override { std::filesystem::remove(folder / "sink.caf"); }
};

TEST_F(AudioRecordingSinkTest, LevelAndPeakFollowTheMeterScale) {
    auto sink = makeSink();
    // The level is ((50 + dB) / 50) to the power 1.2, with dB taken from the RMS and anything
    // below −50 dB giving 0. In the last case one sample of −0.5 among four gives an RMS of 0.25,
    // about −12 dB and a level near 0.718, while the peak is the absolute value 0.5.
    const struct {
        std::vector<float> samples;
        double level;
        float peak;
    } cases[] = {
        {std::vector<float>(160, 1.0f), 1.0, 1.0f},
        {{1.0f, -1.0f, 1.0f, -1.0f}, 1.0, 1.0f},
        {std::vector<float>(160, 0.1f), std::pow(0.6, 1.2), 0.1f},  // −20 dB ≈ 0.5417
        {std::vector<float>(160, 0.01f), std::pow(0.2, 1.2), 0.01f},  // −40 dB ≈ 0.1450
        {std::vector<float>(160, 0.00316f), 0.0, 0.00316f},          // −50 dB
        {std::vector<float>(160, 0.0f), 0.0, 0.0f},
        {{0.0f, 0.0f, -0.5f, 0.0f}, std::pow((50 + 20 * std::log10(0.25)) / 50, 1.2), 0.5f},
    };
    for (const auto& c : cases) {
        // The same sink takes all the cases in turn, so a level that carried over from earlier
        // buffers would miss the expected value.
        const auto reception = sink.receive(mono(c.samples));
        EXPECT_TRUE(reception.written);
        EXPECT_FLOAT_EQ(reception.peak, c.peak);
        EXPECT_NEAR(sink.level(), c.level, 2e-3) << c.samples.front();
    }
}

TEST_F(AudioRecordingSinkTest, CountsWritesAndHandsOnAfterTheWrite) {
    auto sink = makeSink();
    sink.receive(mono(std::vector<float>(8000, 0.5f)));
    sink.receive(mono(std::vector<float>(320, 0.5f)));
    EXPECT_EQ(sink.frames(), 8320);
    EXPECT_EQ(handedFrames, (std::vector<std::uint32_t>{8000, 320}));
    EXPECT_EQ(framesInFileWhenHanded, (std::vector<std::int64_t>{8000, 8320}));
    // 8320 frames at 16000 per second make 0.52 seconds.
    EXPECT_DOUBLE_EQ(static_cast<double>(sink.frames()) / sink.format().sampleRate, 0.52);
}

TEST_F(AudioRecordingSinkTest, FailedWriteIsStillCountedHandedOnAndMeteredAndReportedOnce) {
    auto sink = makeSink();
    EXPECT_TRUE(sink.receive(mono(std::vector<float>(100, 0.5f))).written);
    EXPECT_FALSE(sink.writeFailed());
    // The file already holds 100 frames, so the next 100 would bring it to 200 and are refused.
    files.writeLimit = 150;
    const auto first = sink.receive(mono(std::vector<float>(100, 0.9f)));
    const auto second = sink.receive(mono(std::vector<float>(100, 0.1f)));
    EXPECT_FALSE(first.written);
    EXPECT_EQ(first.firstError, "No space left on device");
    EXPECT_FALSE(second.written);
    EXPECT_EQ(second.firstError, "") << "only the first refusal carries the error";
    EXPECT_TRUE(sink.writeFailed());
    // Counts frames received, not frames written: all three buffers are included although two were
    // refused.
    EXPECT_EQ(sink.frames(), 300);
    EXPECT_EQ(handedFrames, (std::vector<std::uint32_t>{100, 100, 100}));
    EXPECT_NEAR(second.peak, 0.1f, 1e-6);
    EXPECT_NEAR(sink.level(), std::pow(30.0 / 50.0, 1.2), 2e-3) << "the last buffer's level";
}

}  // namespace
}  // namespace murmurline
