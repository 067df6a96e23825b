/*
 * Loads recordings through AudioSampleLoader and checks the mono 16 kHz samples or the error that
 * comes out. Fake files supply the audio while the resampler is the real Soxr one, so the
 * conversion test measures actual signal quality. Recordings that carry a write error are refused
 * even when their file can be read. For lengths too large to hold in memory, a second pair of
 * fakes reports only a length and a rate.
 */
#include "Audio/AudioSampleLoader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "Models/MurmurlineError.h"
#include "Platform/Linux/SoxrResampler.h"
#include "Support/FakeAudioFiles.h"

namespace murmurline {
namespace {

using Case = MurmurlineError::Case;

// The channel count comes from the outer vector, so {left, right} makes a stereo file and {{}} a
// file with one channel and no samples.
FakeAudioFiles::File fileOf(double rate, std::vector<std::vector<float>> channels) {
    FakeAudioFiles::File file;
    file.format = {AudioFormat::CommonFormat::pcmFloat32, rate,
                   static_cast<std::uint32_t>(channels.size()), false};
    file.channels = std::move(channels);
    return file;
}

class AudioSampleLoaderTest : public ::testing::Test {
protected:
    std::vector<float> load(FakeAudioFiles::File file) {
        files.add("/recording.caf", std::move(file));
        return AudioSampleLoader::loadMono16k(files, resampler, "/recording.caf");
    }
    FakeAudioFiles files;
    SoxrResampler resampler;
};

TEST_F(AudioSampleLoaderTest, CaptureFormatComesBackUnchanged) {
    std::vector<float> samples(8000);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = std::sin(0.01f * i) * 0.8f;
    // Exact float equality is intended: audio already in the capture format must come through
    // without any rounding.
    EXPECT_EQ(load(fileOf(16000, {samples})), samples);
}

TEST_F(AudioSampleLoaderTest, OtherFormatsAreMixedAndResampled) {
    std::vector<float> left(48000);
    std::vector<float> right(48000);
    for (std::size_t i = 0; i < left.size(); ++i) {
        const float tone = 0.5f * std::sin(2 * std::numbers::pi_v<float> * 440 * i / 48000);
        // The two channels carry the same tone with opposite offsets. Averaging them gives the
        // tone alone, while taking just one channel would leave an error of 0.25.
        left[i] = tone + 0.25f;
        right[i] = tone - 0.25f;
    }
    const auto samples = load(fileOf(48000, {left, right}));
    ASSERT_EQ(samples.size(), 16000u);
    double worst = 0;
    // Skips a tenth of a second at both ends, where a resampling filter lacks neighbouring samples
    // and the result strays from the ideal sine.
    for (std::size_t i = 1600; i < 14400; ++i) {
        const double ideal = 0.5 * std::sin(2 * std::numbers::pi * 440 * i / 16000);
        worst = std::max(worst, std::abs(samples[i] - ideal));
    }
    EXPECT_LT(worst, 1e-3) << "the opposite offsets cancel and the tone survives";
}

TEST_F(AudioSampleLoaderTest, FailuresAreNamed) {
    EXPECT_THROW(AudioSampleLoader::loadMono16k(files, resampler, "/missing.caf"),
                 AudioFileReader::Error);
    try {
        load(fileOf(16000, {{}}));
        ADD_FAILURE() << "an empty file loaded";
    } catch (const MurmurlineError& error) {
        EXPECT_EQ(error.errorCase(), Case::emptyRecording);
    }
    // Set last, because the fake then fails reads and the empty file above has to be reached
    // without that.
    files.failReads = true;
    EXPECT_THROW(load(fileOf(16000, {{0.5f}})), AudioFileReader::Error);
}

// A file that missed buffers holds only part of the dictation; recognizing that part would
// lose the rest silently.
TEST_F(AudioSampleLoaderTest, RecordingWhoseFileMissedBuffersFailsWithItsText) {
    files.add("/short.caf", fileOf(16000, {std::vector<float>(1600, 0.5f)}));
    // 1600 frames at 16 kHz are the 0.1 seconds given here. Both recordings name the same readable
    // file and differ only in the duration and the error text, so the refusal below cannot come
    // from the file itself.
    const AudioRecording whole{"/short.caf", 0.1, true, std::nullopt};
    EXPECT_EQ(AudioSampleLoader::loadMono16k(files, resampler, whole).size(), 1600u);
    const AudioRecording truncated{"/short.caf", 1.0, true, "The recording file could not be written."};
    try {
        AudioSampleLoader::loadMono16k(files, resampler, truncated);
        ADD_FAILURE() << "a truncated file loaded";
    } catch (const MurmurlineError& error) {
        EXPECT_EQ(error.errorCase(), Case::microphoneUnavailable);
        EXPECT_EQ(error.errorDescription(), "The recording file could not be written.");
    }
}

// A reader that claims a length without holding the samples, for the limits.
class HugeReader final : public AudioFileReader {
public:
    HugeReader(std::int64_t length, double rate) : length_(length), rate_(rate) {}
    AudioFormat processingFormat() const override {
        return {AudioFormat::CommonFormat::pcmFloat32, rate_, 1, false};
    }
    std::int64_t length() const override { return length_; }
    // Throws so that the loader has to decide from the length alone; a test that got as far as
    // reading would not see recordingTooLong.
    void read(AudioPCMBuffer&) override { throw Error("not expected to read"); }

private:
    std::int64_t length_;
    double rate_;
};

class HugeFiles final : public AudioFiles {
public:
    HugeFiles(std::int64_t length, double rate) : length_(length), rate_(rate) {}
    std::unique_ptr<AudioFileWriter> createForWriting(const std::filesystem::path&,
                                                      const AudioFormat&) override {
        // Loading never creates a file, so the two writer functions have nothing to supply.
        return nullptr;
    }
    std::unique_ptr<AudioFileWriter> createPrivately(const std::filesystem::path&,
                                                     const AudioFormat&) override {
        return nullptr;
    }
    std::unique_ptr<AudioFileReader> openForReading(const std::filesystem::path&) override {
        // The path is ignored: any name opens a reader with the configured length and rate.
        return std::make_unique<HugeReader>(length_, rate_);
    }

private:
    std::int64_t length_;
    double rate_;
};

TEST_F(AudioSampleLoaderTest, LengthsBeyondThirtyTwoBitsAreTooLongWithoutOverflowing) {
    // Cut to 32 bits, 2^32 would become 0 and look empty, and 2^32 + 5 would look like a file of 5
    // frames. The output length counts too: 3,000,000,000 frames at 8 kHz fit in 32 bits but
    // become 6,000,000,000 at 16 kHz. 2^40 frames at 48 kHz stay too many even after division by
    // three.
    const struct {
        std::int64_t length;
        double rate;
    } cases[] = {
        {std::int64_t(1) << 32, 16000},
        {(std::int64_t(1) << 32) + 5, 16000},
        {std::int64_t(1) << 40, 48000},
        // Fits as input, but at 8 kHz converts to twice as many frames.
        {(std::int64_t(1) << 32) - 1, 8000},
        {3'000'000'000, 8000},
    };
    for (const auto& c : cases) {
        HugeFiles huge(c.length, c.rate);
        try {
            AudioSampleLoader::loadMono16k(huge, resampler, "/huge.caf");
            ADD_FAILURE() << c.length << " loaded";
        } catch (const MurmurlineError& error) {
            EXPECT_EQ(error.errorCase(), Case::recordingTooLong) << c.length << " at " << c.rate;
        }
    }
}

}  // namespace
}  // namespace murmurline
