#include "Models/ModelPreparationUpdate.h"
#include "Models/MurmurlineError.h"
#include "Models/PostProcessingModel.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

namespace murmurline {
namespace {

TEST(MurmurlineError, DescriptionsAreExact) {
    const struct {
        MurmurlineError error;
        const char* description;
    } cases[] = {
        {MurmurlineError::audioInputConfigurationFailed("USB Mic"),
         "The microphone \u201CUSB Mic\u201D could not be selected."},
        {MurmurlineError::microphoneUnavailable(""), ""},
        {MurmurlineError::microphoneUnavailable("Input vanished."), "Input vanished."},
        {MurmurlineError::modelDownloadFailed("timeout"), "The model download failed: timeout"},
        {MurmurlineError::modelCouldNotLoad("Parakeet has not been prepared."),
         "The model could not be loaded: Parakeet has not been prepared."},
        {MurmurlineError::transcriptionFailed("x"), "Transcription failed: x"},
        {MurmurlineError::alreadyRecording(), "A recording is already in progress."},
        {MurmurlineError::notRecording(), "There is no active recording to stop."},
        {MurmurlineError::microphonePermissionDenied(),
         "Microphone access is disabled. Start the sound server (PipeWire or PulseAudio), then switch "
         "the microphone on in your desktop\u2019s sound settings."},
        {MurmurlineError::couldNotStartRecording(), "The microphone recording could not be started."},
        {MurmurlineError::missingRecording(), "The recorded audio file could not be found."},
        {MurmurlineError::emptyRecording(), "The recording was empty."},
        {MurmurlineError::recordingTooShort(),
         "The recording is too short. Record at least a tenth of a second."},
        {MurmurlineError::recordingTooLong(), "The recording is too long to process."},
        {MurmurlineError::audioConversionFailed(),
         "The recording could not be converted to 16 kHz mono audio."},
        {MurmurlineError::noSpeechDetected(), "No speech was detected."},
        {MurmurlineError::clipboardWriteFailed(),
         "The transcript could not be copied to the clipboard."},
        {MurmurlineError::pasteEventFailed(),
         "The transcript was copied, but the paste command could not be sent."},
        {MurmurlineError::modelChecksumMismatch(),
         "The downloaded model failed its checksum verification."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.errorDescription(), c.description);
        EXPECT_STREQ(c.error.what(), c.description);
    }
}

TEST(MurmurlineError, CasesKeepDeclarationOrder) {
    using C = MurmurlineError::Case;
    EXPECT_EQ(static_cast<int>(C::audioInputConfigurationFailed), 0);
    EXPECT_EQ(static_cast<int>(C::transcriptionFailed), 4);
    EXPECT_EQ(static_cast<int>(C::alreadyRecording), 5);
    EXPECT_EQ(static_cast<int>(C::modelChecksumMismatch), 17);
}

TEST(MurmurlineError, ForeignErrorsShowTheirOwnText) {
    EXPECT_EQ(describeError(std::runtime_error("engine said no")), "engine said no");
    EXPECT_EQ(describeError(std::make_exception_ptr(MurmurlineError::emptyRecording())),
              "The recording was empty.");
}

TEST(ModelPreparationUpdate, ClampsTheFraction) {
    const struct { double in, out; } cases[] = {
        {-0.5, 0}, {0, 0}, {0.25, 0.25}, {1, 1}, {1.7, 1},
        {std::numeric_limits<double>::quiet_NaN(), 0},
        {std::numeric_limits<double>::infinity(), 1},
        {-std::numeric_limits<double>::infinity(), 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ModelPreparationUpdate(c.in, "s").fractionCompleted(), c.out) << c.in;
    EXPECT_EQ(ModelPreparationUpdate(0.5, "Loading").status(), "Loading");
}

TEST(ModelPreparationUpdate, CarriesByteCountsOnlyWhenGiven) {
    const ModelPreparationUpdate plain(0.5, "Loading");
    EXPECT_EQ(plain.bytesCompleted(), std::nullopt);
    EXPECT_EQ(plain.bytesTotal(), std::nullopt);
    const struct {
        std::optional<std::uint64_t> completed, total, shownTotal;
    } cases[] = {
        {120, 612, 612},
        {0, std::nullopt, std::nullopt},
        // A total below what is already on disk is an estimate that fell behind.
        {700, 612, 700},
        {std::nullopt, 612, 612},
    };
    for (const auto& c : cases) {
        const ModelPreparationUpdate update(0.3, "Downloading", c.completed, c.total);
        EXPECT_EQ(update.bytesCompleted(), c.completed);
        EXPECT_EQ(update.bytesTotal(), c.shownTotal);
        EXPECT_NE(update, ModelPreparationUpdate(0.3, "Downloading"));
    }
}

TEST(PostProcessingModel, RawValues) {
    EXPECT_EQ(PostProcessingModels::fromRawValue("qwen3-0.6b-4bit"), PostProcessingModel::qwen3_0_6b);
    EXPECT_EQ(PostProcessingModels::fromRawValue("Qwen3-0.6B-4bit"), std::nullopt);
    EXPECT_EQ(PostProcessingModels::fromRawValue(""), std::nullopt);
    EXPECT_EQ(PostProcessingModels::id(PostProcessingModel::qwen3_0_6b), "qwen3-0.6b-4bit");
    EXPECT_EQ(PostProcessingModels::allCases.size(), 1u);
}

}  // namespace
}  // namespace murmurline
