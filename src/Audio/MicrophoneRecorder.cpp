#include "Audio/MicrophoneRecorder.h"

#include <fmt/format.h>

#include "Models/MurmurlineError.h"

namespace murmurline {

MicrophoneRecorder::MicrophoneRecorder(CaptureSession::Environment environment,
                                       Permissions& permissions, Executor& mainExecutor)
    : environment_(std::move(environment)),
      permissions_(permissions),
      mainExecutor_(mainExecutor),
      lifetime_(std::make_shared<MicrophoneRecorder*>(this)) {}

MicrophoneRecorder::~MicrophoneRecorder() = default;

std::filesystem::path MicrophoneRecorder::recordingFileURL(std::string_view uuid) {
    return std::filesystem::temp_directory_path() /
           fmt::format("{}{}.{}", fileNamePrefix, uuid, fileExtension);
}

void MicrophoneRecorder::startWhenAuthorized(std::optional<std::string> preferredDeviceUID,
                                             BufferHandler bufferHandler, EventHandler onEvent) {
    if (permissions_.microphoneAuthorizationStatus() != Permissions::AuthorizationStatus::authorized)
        throw MurmurlineError::microphonePermissionDenied();
    if (session_) throw MurmurlineError::alreadyRecording();

    const std::filesystem::path fileURL = recordingFileURL(environment_.makeUUID());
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
