#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Audio/AudioRecording.h"
#include "Audio/CaptureSession.h"
#include "Audio/MicrophoneRecorderEvent.h"
#include "Concurrency/Executor.h"
#include "Concurrency/Task.h"
#include "Platform/Permissions.h"

namespace murmurline {

// The entry point of microphone capture for the dictation controller, which owns exactly
// one. Checks the microphone permission, names a fresh recording file, runs one
// `CaptureSession` per recording, relays its events to the main thread while it is the
// current capture, and stops a recording with a time-out. Main thread only.
class MicrophoneRecorder {
public:
    using BufferHandler = CaptureSession::BufferHandler;
    using EventHandler = std::function<void(const MicrophoneRecorderEvent&)>;

    static constexpr Duration stopTimeout = std::chrono::seconds(3);
    static constexpr std::string_view fileNamePrefix = "murmurline-";
    static constexpr std::string_view fileExtension = "caf";

    MicrophoneRecorder(CaptureSession::Environment environment, Permissions& permissions,
                       Executor& mainExecutor);
    ~MicrophoneRecorder();
    MicrophoneRecorder(const MicrophoneRecorder&) = delete;
    MicrophoneRecorder& operator=(const MicrophoneRecorder&) = delete;

    // Throws `MurmurlineError::microphonePermissionDenied` without permission and
    // `MurmurlineError::alreadyRecording` while a recording runs. Returns once the capture
    // has been asked to begin; the microphone opens asynchronously. `bufferHandler` runs on
    // the capture's audio queue after each buffer is written; `onEvent` on the main thread.
    void startWhenAuthorized(std::optional<std::string> preferredDeviceUID,
                             BufferHandler bufferHandler, EventHandler onEvent);
    // Throws `MurmurlineError::notRecording` without a recording. Once begun, a stop is not
    // cancellable: it ends with the recording, complete or at the time-out, because the
    // caller then owns the file.
    Task<AudioRecording> stop();
    // Abandons the current capture, if any; the capture deletes its file.
    void cancel();

    double currentLevel() const;
    bool hasNonZeroAudio() const;

    // "murmurline-<UUID>.caf" in the temporary directory.
    static std::filesystem::path recordingFileURL(std::string_view uuid);

    // The captures the recorder holds (the current one's file is the recording in progress).
    const std::shared_ptr<CaptureSession>& session() const { return session_; }
    const std::shared_ptr<CaptureSession>& outgoingSession() const { return outgoingSession_; }

private:
    static void relay(Executor& mainExecutor, const std::weak_ptr<MicrophoneRecorder*>& lifetime,
                      const std::weak_ptr<CaptureSession>& capture,
                      const MicrophoneRecorderEvent& event);

    CaptureSession::Environment environment_;
    Permissions& permissions_;
    Executor& mainExecutor_;
    std::shared_ptr<CaptureSession> session_;
    std::shared_ptr<CaptureSession> outgoingSession_;
    EventHandler onEvent_;
    // Held weakly by relayed events, so that an event arriving after the recorder is gone
    // does nothing.
    std::shared_ptr<MicrophoneRecorder*> lifetime_;
};

}  // namespace murmurline
