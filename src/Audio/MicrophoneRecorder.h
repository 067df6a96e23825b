#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Audio/AudioRecording.h"
#include "Audio/CaptureSession.h"
#include "Audio/MicrophoneRecorderEvent.h"
#include "Concurrency/Executor.h"
#include "Concurrency/Task.h"
#include "Platform/Permissions.h"
#include "Platform/TemporaryFolders.h"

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

    // "murmurline-<UUID>.caf" in the first usable folder of `folders` (the user's runtime
    // folder before the temporary folder), or in the temporary folder without them. Never
    // throws: a folder that cannot hold the file shows when the capture creates it.
    static std::filesystem::path recordingFileURL(const TemporaryFolders* folders, std::string_view uuid);
    // Whether `name` is a recording file's name: the prefix, a UUID's standard form and the
    // extension.
    static bool isRecordingFileName(std::string_view name);
    // Removes the recording files a crash left behind: the user's own, in every usable
    // folder. Only for a process that knows no other recording of this user runs.
    static std::vector<std::filesystem::path> removeLeftoverRecordings(const TemporaryFolders& folders);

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
