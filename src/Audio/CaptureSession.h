#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Audio/AudioRecording.h"
#include "Audio/AudioRecordingSink.h"
#include "Audio/MicrophoneRecorderEvent.h"
#include "Concurrency/Clock.h"
#include "Concurrency/DelayedJob.h"
#include "Concurrency/Executor.h"
#include "Concurrency/Task.h"
#include "Platform/AudioCaptureDevice.h"
#include "Platform/AudioFiles.h"
#include "Platform/AudioPCMBuffer.h"
#include "Platform/Resampler.h"
#include "Platform/TemporaryFolders.h"

namespace murmurline {

class OnceFlag;
template <class T>
class AsyncChannel;

// One recording's microphone capture. It writes every accepted buffer through its sink into
// the recording file and keeps the microphone alive on its own: a start is retried up to ten
// times, a start that blocks for 5 s is abandoned, a watchdog checks every 0.5 s that audio
// keeps arriving and is not all zeros, and a runtime error, a disconnection or a stall tears
// the device capture down and builds a new one (a rebuild) on the same file.
//
// Threads: the recorder's main thread (`begin`, `abandon`, `finish`, the readers); the
// control queue, where every attempt, rebuild, watchdog tick, teardown and finish runs; the
// audio queue, where buffers are converted, written and handed on; the time-out queue for
// the start and stop time-outs. `lock_` guards the flags, the sink and the first-buffer
// state; the sink's own lock is taken inside it, never the other way round; no callback runs
// with `lock_` held.
class CaptureSession : public std::enable_shared_from_this<CaptureSession> {
public:
    using BufferHandler = AudioRecordingSink::BufferHandler;
    using EventHandler = std::function<void(const MicrophoneRecorderEvent&)>;

    // What a capture runs on. Everything outlives every capture made with it.
    struct Environment {
        AudioCaptureDevice* devices = nullptr;
        AudioFiles* files = nullptr;
        const Resampler* resampler = nullptr;
        Clock* clock = nullptr;
        // Where the start and stop time-outs run, apart from the capture's own queues.
        Executor* timeoutQueue = nullptr;
        // Makes one of a capture's two serial queues. The control queue blocks while a
        // device starts.
        std::function<std::unique_ptr<Executor>(const std::string& label)> makeSerialQueue;
        // A new UUID's standard string form.
        std::function<std::string()> makeUUID;
        // Where the recorder puts recording files; without it, the temporary folder.
        const TemporaryFolders* folders = nullptr;
    };

    static constexpr Duration startTimeout = std::chrono::seconds(5);
    // Finding the device and preparing its capture: an audio server that takes the connection
    // and never answers would hold the capture there for ever.
    static constexpr Duration openTimeout = std::chrono::seconds(5);
    static constexpr Duration retryDelay = std::chrono::milliseconds(300);
    static constexpr Duration watchdogInterval = std::chrono::milliseconds(500);
    static constexpr Duration silenceLimit = std::chrono::seconds(4);
    static constexpr Duration noAudioLimit = std::chrono::seconds(4);
    static constexpr Duration stallLimit = std::chrono::milliseconds(1500);
    static constexpr Duration predecessorWait = std::chrono::milliseconds(500);
    static constexpr Duration disconnectionRebuildDelay = std::chrono::milliseconds(300);
    static constexpr int maximumAttempts = 10;
    static constexpr int maximumRebuilds = 4;

    static constexpr std::string_view unavailableMessage =
        "The microphone isn't available. Check that it is connected and selected, then try again.";
    static constexpr std::string_view fileCreationFailedMessage =
        "The recording file could not be created.";
    // Carried by a recording whose file missed buffers (`AudioRecording::fileError`).
    static constexpr std::string_view fileWriteFailedMessage =
        "The recording file could not be written.";
    static constexpr std::string_view startTimedOutMessage =
        "The microphone is taking too long to start. Check the device and try again.";
    static constexpr std::string_view silenceMessage =
        "The microphone is delivering only silence. Check that it isn't muted.";
    static constexpr std::string_view stoppedDeliveringMessage =
        "The microphone stopped delivering audio. Check the device and try again.";

    static constexpr std::string_view digitalSilenceReason = "digital silence for 4.0 s";
    static constexpr std::string_view noAudioReason = "no audio within 4.0 s";
    static constexpr std::string_view stallReason = "audio stalled for 1.5 s";

    static std::shared_ptr<CaptureSession> make(Environment environment,
                                                std::filesystem::path fileURL,
                                                std::optional<std::string> preferredDeviceUID,
                                                BufferHandler bufferHandler,
                                                std::shared_ptr<CaptureSession> predecessor);
    ~CaptureSession();
    CaptureSession(const CaptureSession&) = delete;
    CaptureSession& operator=(const CaptureSession&) = delete;

    // Set once, before `begin`; called on whichever thread produces the event.
    void setOnEvent(EventHandler onEvent);
    // Waits (at most 0.5 s) for the predecessor's first teardown, then starts the first
    // attempt. Called once.
    void begin();
    // Stops the capture: the recording once every buffer is written and the file is closed,
    // or, when that takes longer than `timeout`, an incomplete one with what was written so
    // far. The file is never deleted by the capture once it is handed over here.
    Task<AudioRecording> finish(Duration timeout);
    // Gives the recording up: tears down and deletes the file on the control queue.
    void abandon();

    double currentDuration() const;
    bool nonZeroDetected() const;
    double level() const;
    const std::filesystem::path& fileURL() const { return fileURL_; }
    const std::string& controlQueueLabel() const { return controlLabel_; }
    const std::string& audioQueueLabel() const { return audioLabel_; }

    // A converted buffer as the sink takes it: exactly the capture format, with samples.
    static bool isCaptureBuffer(const AudioPCMBuffer& buffer);

private:
    struct Feed;

    CaptureSession(Environment environment, std::filesystem::path fileURL,
                   std::optional<std::string> preferredDeviceUID, BufferHandler bufferHandler,
                   std::shared_ptr<CaptureSession> predecessor);

    // Control queue.
    void startAfterPredecessor();
    void attemptStart();
    void retryOrFail(const std::string& reason);
    enum class SinkState { ready, stopped, failed };
    SinkState ensureSink();
    // `failure` begins the log line of the time-out ("Microphone X did not start").
    void armStartTimeout(const std::string& failure, Duration timeout);
    void completeStartCall();
    void rebuild(const std::string& reason, Duration delay, std::uint64_t generation);
    void scheduleWatchdog(std::uint64_t generation);
    void watchdogTick(std::uint64_t generation);
    void tearDown();
    void fail(std::string_view message);
    void finishOnControlQueue(std::shared_ptr<OnceFlag> once,
                              std::shared_ptr<AsyncChannel<AudioRecording>> result);
    // Runs `step` on the control queue once the audio queue has written everything queued
    // before this call. The step holds the capture strongly: it must run.
    void afterAudioDrains(std::function<void(CaptureSession&)> step);
    void deleteFileUnlessHandedOver();

    // Audio queue.
    void deliver(Feed& feed, const AudioPCMBuffer& deviceBuffer);
    void accept(const AudioPCMBuffer& buffer);

    // Any thread.
    void emit(const MicrophoneRecorderEvent& event) const;
    void whenTornDown(std::function<void()> callback);
    std::int64_t sinkFramesLocked() const;
    bool isStoppedLocked() const { return abandoned_ || finished_ || stopRequested_; }

    Environment environment_;
    std::string controlLabel_;
    std::string audioLabel_;
    std::unique_ptr<Executor> control_;
    std::unique_ptr<Executor> audio_;
    std::filesystem::path fileURL_;
    std::optional<std::string> preferredDeviceUID_;
    BufferHandler bufferHandler_;
    std::shared_ptr<CaptureSession> predecessor_;
    EventHandler onEvent_;
    Timestamp startedAt_;

    mutable std::mutex lock_;
    bool abandoned_ = false;
    bool finished_ = false;
    // Set the moment a stop is asked for, so that nothing started after it (an attempt, a
    // rebuild, the start time-out) can interfere with the stop.
    bool stopRequested_ = false;
    // The file belongs to the caller: no step of the capture deletes it any more.
    bool handedOver_ = false;
    bool writeFailed_ = false;
    std::shared_ptr<AudioRecordingSink> sink_;
    std::optional<Timestamp> firstBufferAt_;
    bool nonZeroDetected_ = false;
    std::uint64_t startToken_ = 0;
    bool startCompleted_ = true;
    bool teardownLeft_ = false;
    std::vector<std::function<void()>> teardownWaiters_;

    // Control queue only.
    std::unique_ptr<AudioCaptureDevice::Capture> capture_;
    std::shared_ptr<Feed> feed_;
    std::uint64_t generation_ = 0;
    int attempt_ = 0;
    int rebuilds_ = 0;
    bool running_ = false;
    bool predecessorWaitOver_ = false;
    std::int64_t framesAtSessionStart_ = 0;
    std::int64_t lastProgressFrames_ = 0;
    Timestamp lastProgressAt_;
    DelayedJob attemptJob_;
    DelayedJob watchdogJob_;
    DelayedJob predecessorJob_;
    DelayedJob startTimeoutJob_;
    // Main thread only.
    DelayedJob stopTimeoutJob_;
};

}  // namespace murmurline
