#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace murmurline {

// The one error of the system for every failure the user can meet. Its description is the
// text shown to the user; errors of the speech engine and language-model runtime travel as
// their own exception types instead.
class MurmurlineError : public std::exception {
public:
    // In declaration order: the cases that carry a text first.
    enum class Case {
        audioInputConfigurationFailed,
        microphoneUnavailable,
        modelDownloadFailed,
        modelCouldNotLoad,
        transcriptionFailed,
        alreadyRecording,
        notRecording,
        microphonePermissionDenied,
        couldNotStartRecording,
        missingRecording,
        emptyRecording,
        recordingTooShort,
        recordingTooLong,
        audioConversionFailed,
        noSpeechDetected,
        clipboardWriteFailed,
        pasteEventFailed,
        modelChecksumMismatch,
    };

    static MurmurlineError audioInputConfigurationFailed(std::string deviceName);
    static MurmurlineError microphoneUnavailable(std::string message);
    static MurmurlineError modelDownloadFailed(std::string detail);
    static MurmurlineError modelCouldNotLoad(std::string detail);
    static MurmurlineError transcriptionFailed(std::string detail);
    static MurmurlineError alreadyRecording();
    static MurmurlineError notRecording();
    static MurmurlineError microphonePermissionDenied();
    static MurmurlineError couldNotStartRecording();
    static MurmurlineError missingRecording();
    static MurmurlineError emptyRecording();
    static MurmurlineError recordingTooShort();
    static MurmurlineError recordingTooLong();
    static MurmurlineError audioConversionFailed();
    static MurmurlineError noSpeechDetected();
    static MurmurlineError clipboardWriteFailed();
    static MurmurlineError pasteEventFailed();
    static MurmurlineError modelChecksumMismatch();

    Case errorCase() const noexcept { return case_; }
    // The associated text (device name, message or detail); empty for the plain cases.
    const std::string& text() const noexcept { return text_; }
    // The user-facing description; never absent.
    const std::string& errorDescription() const noexcept { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const MurmurlineError& a, const MurmurlineError& b) {
        return a.case_ == b.case_ && a.text_ == b.text_;
    }

private:
    MurmurlineError(Case errorCase, std::string text);

    Case case_;
    std::string text_;
    std::string description_;
};

// The description to show for any error: ours, or a foreign error's own text.
std::string describeError(const std::exception& error);
std::string describeError(const std::exception_ptr& error);

}  // namespace murmurline
