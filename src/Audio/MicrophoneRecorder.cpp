#include "Audio/MicrophoneRecorder.h"

#include <fmt/format.h>

#include <cctype>

#include "System/VocalithLog.h"

#include "Models/MurmurlineError.h"

namespace murmurline {

MicrophoneRecorder::MicrophoneRecorder(CaptureSession::Environment environment,
                                       Permissions& permissions, Executor& mainExecutor)
    : environment_(std::move(environment)),
      permissions_(permissions),
      mainExecutor_(mainExecutor),
      lifetime_(std::make_shared<MicrophoneRecorder*>(this)) {}

MicrophoneRecorder::~MicrophoneRecorder() = default;

std::filesystem::path MicrophoneRecorder::recordingFileURL(const TemporaryFolders* folders,
                                                          std::string_view uuid) {
    std::filesystem::path folder;
    if (folders) {
        const auto usable = folders->usableFolders();
        // With no usable folder the name still gets one, so that the capture's creation fails
        // with the recording's own message rather than a file system's.
        folder = usable.empty() ? std::filesystem::path("/tmp") : usable.front();
    } else {
        std::error_code error;
        folder = std::filesystem::temp_directory_path(error);
        if (error) folder = "/tmp";
    }
    return folder / fmt::format("{}{}.{}", fileNamePrefix, uuid, fileExtension);
}

bool MicrophoneRecorder::isRecordingFileName(std::string_view name) {
    constexpr std::size_t uuidLength = 36;
    if (!name.starts_with(fileNamePrefix)) return false;
    name.remove_prefix(fileNamePrefix.size());
    if (name.size() != uuidLength + 1 + fileExtension.size() || name[uuidLength] != '.' ||
        name.substr(uuidLength + 1) != fileExtension)
        return false;
    for (std::size_t i = 0; i < uuidLength; ++i) {
        const char c = name[i];
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

std::vector<std::filesystem::path> MicrophoneRecorder::removeLeftoverRecordings(
    const TemporaryFolders& folders) {
    std::vector<std::filesystem::path> removed = folders.removeOwnFiles(&isRecordingFileName);
    for (const auto& file : removed)
        VocalithLog::audio().info(fmt::format("Removed a recording left behind: {}", file.string()));
    return removed;
}

void MicrophoneRecorder::startWhenAuthorized(std::optional<std::string> preferredDeviceUID,
                                             BufferHandler bufferHandler, EventHandler onEvent) {
    if (permissions_.microphoneAuthorizationStatus() != Permissions::AuthorizationStatus::authorized)
        throw MurmurlineError::microphonePermissionDenied();
    if (session_) throw MurmurlineError::alreadyRecording();

    const std::filesystem::path fileURL = recordingFileURL(environment_.folders, environment_.makeUUID());
    auto capture = CaptureSession::make(environment_, fileURL, std::move(preferredDeviceUID),
                                        std::move(bufferHandler), std::move(outgoingSession_));
    outgoingSession_.reset();
    onEvent_ = std::move(onEvent);
    // The capture may outlive the recorder (its cleanup holds it), so the callback keeps
    // nothing of the recorder but weak references.
    capture->setOnEvent([main = &mainExecutor_, lifetime = std::weak_ptr(lifetime_),
                         weakCapture = std::weak_ptr<CaptureSession>(capture)](
                            const MicrophoneRecorderEvent& event) {
        relay(*main, lifetime, weakCapture, event);
    });
    session_ = capture;
    capture->begin();
}

// Runs on the thread that produced the event; the recorder is touched on the main thread
// alone, and only while this capture is still the current one.
void MicrophoneRecorder::relay(Executor& mainExecutor,
                               const std::weak_ptr<MicrophoneRecorder*>& lifetime,
                               const std::weak_ptr<CaptureSession>& capture,
                               const MicrophoneRecorderEvent& event) {
    mainExecutor.post([lifetime, capture, event] {
        const auto alive = lifetime.lock();
        const auto current = capture.lock();
        if (!alive || !current) return;
        MicrophoneRecorder& recorder = **alive;
        if (recorder.session_ != current) return;
        if (event.isFailed()) recorder.session_.reset();
        // A copy: the handler may start the next recording, which replaces it.
        const EventHandler onEvent = recorder.onEvent_;
        if (onEvent) onEvent(event);
    });
}

Task<AudioRecording> MicrophoneRecorder::stop() {
    if (!session_) throw MurmurlineError::notRecording();
    outgoingSession_ = std::move(session_);
    session_.reset();
    const std::shared_ptr<CaptureSession> capture = outgoingSession_;
    co_return co_await capture->finish(stopTimeout);
}

void MicrophoneRecorder::cancel() {
    if (!session_) return;
    session_->abandon();
    outgoingSession_ = std::move(session_);
    session_.reset();
}

double MicrophoneRecorder::currentLevel() const { return session_ ? session_->level() : 0; }

bool MicrophoneRecorder::hasNonZeroAudio() const {
    return session_ ? session_->nonZeroDetected() : false;
}

}  // namespace murmurline
