#include "Models/MurmurlineError.h"

#include <utility>

namespace murmurline {
namespace {

std::string describe(MurmurlineError::Case errorCase, const std::string& text) {
    using C = MurmurlineError::Case;
    switch (errorCase) {
    case C::audioInputConfigurationFailed:
        return "The microphone \u201C" + text + "\u201D could not be selected.";
    case C::microphoneUnavailable: return text;
    case C::modelDownloadFailed: return "The model download failed: " + text;
    case C::modelCouldNotLoad: return "The model could not be loaded: " + text;
    case C::transcriptionFailed: return "Transcription failed: " + text;
    case C::alreadyRecording: return "A recording is already in progress.";
    case C::notRecording: return "There is no active recording to stop.";
    case C::microphonePermissionDenied:
        // Linux grants the microphone through the audio server: without one there is nothing
        // to record from, and its sound settings are where an input is switched on.
        return "Microphone access is disabled. Start the sound server (PipeWire or PulseAudio), "
               "then switch the microphone on in your desktop\u2019s sound settings.";
    case C::couldNotStartRecording: return "The microphone recording could not be started.";
    case C::missingRecording: return "The recorded audio file could not be found.";
    case C::emptyRecording: return "The recording was empty.";
    case C::recordingTooShort:
        return "The recording is too short. Record at least a tenth of a second.";
    case C::recordingTooLong: return "The recording is too long to process.";
    case C::audioConversionFailed:
        return "The recording could not be converted to 16 kHz mono audio.";
    case C::noSpeechDetected: return "No speech was detected.";
    case C::clipboardWriteFailed: return "The transcript could not be copied to the clipboard.";
    case C::pasteEventFailed:
        return "The transcript was copied, but the paste command could not be sent.";
    case C::modelChecksumMismatch: return "The downloaded model failed its checksum verification.";
    }
    return {};
}

}  // namespace

MurmurlineError::MurmurlineError(Case errorCase, std::string text)
    : case_(errorCase), text_(std::move(text)), description_(describe(case_, text_)) {}

MurmurlineError MurmurlineError::audioInputConfigurationFailed(std::string deviceName) {
    return {Case::audioInputConfigurationFailed, std::move(deviceName)};
}
MurmurlineError MurmurlineError::microphoneUnavailable(std::string message) {
    return {Case::microphoneUnavailable, std::move(message)};
}
MurmurlineError MurmurlineError::modelDownloadFailed(std::string detail) {
    return {Case::modelDownloadFailed, std::move(detail)};
}
MurmurlineError MurmurlineError::modelCouldNotLoad(std::string detail) {
    return {Case::modelCouldNotLoad, std::move(detail)};
}
MurmurlineError MurmurlineError::transcriptionFailed(std::string detail) {
    return {Case::transcriptionFailed, std::move(detail)};
}
MurmurlineError MurmurlineError::alreadyRecording() { return {Case::alreadyRecording, {}}; }
MurmurlineError MurmurlineError::notRecording() { return {Case::notRecording, {}}; }
MurmurlineError MurmurlineError::microphonePermissionDenied() {
    return {Case::microphonePermissionDenied, {}};
}
MurmurlineError MurmurlineError::couldNotStartRecording() {
    return {Case::couldNotStartRecording, {}};
}
MurmurlineError MurmurlineError::missingRecording() { return {Case::missingRecording, {}}; }
MurmurlineError MurmurlineError::emptyRecording() { return {Case::emptyRecording, {}}; }
MurmurlineError MurmurlineError::recordingTooShort() { return {Case::recordingTooShort, {}}; }
MurmurlineError MurmurlineError::recordingTooLong() { return {Case::recordingTooLong, {}}; }
MurmurlineError MurmurlineError::audioConversionFailed() {
    return {Case::audioConversionFailed, {}};
}
MurmurlineError MurmurlineError::noSpeechDetected() { return {Case::noSpeechDetected, {}}; }
MurmurlineError MurmurlineError::clipboardWriteFailed() {
    return {Case::clipboardWriteFailed, {}};
}
MurmurlineError MurmurlineError::pasteEventFailed() { return {Case::pasteEventFailed, {}}; }
MurmurlineError MurmurlineError::modelChecksumMismatch() {
    return {Case::modelChecksumMismatch, {}};
}

std::string describeError(const std::exception& error) {
    if (auto* ours = dynamic_cast<const MurmurlineError*>(&error)) return ours->errorDescription();
    return error.what();
}

std::string describeError(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return describeError(e);
    } catch (...) {
    }
    return "An unknown error occurred.";
}

}  // namespace murmurline
