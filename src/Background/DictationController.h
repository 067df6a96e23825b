#pragma once

#include "Audio/AudioRecording.h"
#include "Audio/CaptureSession.h"
#include "Audio/LiveAudioCapture.h"
#include "Audio/MicrophoneRecorder.h"
#include "Background/FnHoldReconciler.h"
#include "Concurrency/Clock.h"
#include "Concurrency/Executor.h"
#include "Concurrency/JobSlot.h"
#include "Concurrency/JoinHandle.h"
#include "Concurrency/Observable.h"
#include "Concurrency/SequenceChecker.h"
#include "Concurrency/Task.h"
#include "Platform/AudioFiles.h"
#include "Platform/KeyEventPoster.h"
#include "Platform/Pasteboard.h"
#include "Platform/Permissions.h"
#include "Platform/Resampler.h"
#include "Platform/TriggerKeyState.h"
#include "Platform/Workspace.h"
#include "System/FocusedTextInserter.h"
#include "Base/IdSource.h"
#include "System/TextInsertionResult.h"
#include "Transcription/LiveDictationResult.h"
#include "Transcription/ModelRunner.h"
#include "Transcription/StreamingTranscriptPolisher.h"
#include "Transcription/TranscriptPolishing.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace murmurline {

class AppPreferences;
class PostProcessingReadiness;
class UsageStatistics;

// Drives one dictation from the start of a recording to the text in the focused application:
// interprets the trigger key's presses and releases, runs the microphone with a live
// recognition and polishing pipeline beside it, decides between the live result and a batch
// pass over the recording file, and turns every failure into a silent return to idle or a
// timed failure display.
//
// A main-thread object: every operation runs on the main executor, and its jobs (timers,
// metering, acceptances) are main-thread jobs that hold it weakly, except an acceptance in
// flight, which keeps it until its next step. Create it with `create`.
class DictationController : public std::enable_shared_from_this<DictationController> {
public:
    enum class RecordingMode {
        gesturePending,  // the key is down and tap-or-hold is not decided yet
        pushToTalk,      // held past the reveal delay; releasing it accepts
        continuous,      // hands-free; the next press accepts, Escape discards
    };

    // The published phase, equal by case and payload.
    struct Phase {
        enum class Kind { recording, processing, success, failure, idle };

        Kind kind = Kind::idle;
        RecordingMode mode = RecordingMode::gesturePending;           // recording, processing
        TextInsertionResult insertion = TextInsertionResult::pasted;  // success
        std::string message;                                          // failure

        static Phase recording(RecordingMode mode) { return {Kind::recording, mode, {}, {}}; }
        static Phase processing(RecordingMode mode) { return {Kind::processing, mode, {}, {}}; }
        static Phase success(TextInsertionResult result) { return {Kind::success, {}, result, {}}; }
        static Phase failure(std::string message) { return {Kind::failure, {}, {}, std::move(message)}; }
        static Phase idle() { return {}; }

        bool operator==(const Phase& other) const {
            if (kind != other.kind) return false;
            switch (kind) {
            case Kind::recording:
            case Kind::processing: return mode == other.mode;
            case Kind::success: return insertion == other.insertion;
            case Kind::failure: return message == other.message;
            case Kind::idle: return true;
            }
            return true;
        }
    };

    static constexpr Duration doubleTapInterval = std::chrono::milliseconds(420);
    static constexpr Duration quickTapMaximumDuration = std::chrono::milliseconds(280);
    static constexpr Duration pushToTalkRevealDelay = std::chrono::milliseconds(160);
    static constexpr Duration failureDisplayDuration = std::chrono::milliseconds(2500);
    static constexpr Duration successDisplayDuration = std::chrono::milliseconds(250);
    static constexpr Duration meterInterval = std::chrono::milliseconds(36);
    static constexpr Duration fnReleaseLossTimeout = FnHoldReconciler::releaseLossTimeout;
    // Seconds, as the recorder reports a recording's duration.
    static constexpr double minimumRecordingDuration = 0.1;
    static constexpr std::size_t minimumSampleCount = 1600;
    static constexpr double levelAttack = 0.68;
    static constexpr double levelRelease = 0.24;
    static constexpr double levelFloor = 0.015;

    static constexpr std::string_view microphoneDidNotStopMessage =
        "The microphone did not stop in time and the recording could not be finalized. Try again.";

    // What the controller stands on. Everything outlives the controller and its jobs.
    struct Services {
        AppPreferences& preferences;
        ModelRunner& modelRunner;
        // The shared language-model service (the `TranscriptPostProcessor`).
        std::shared_ptr<TranscriptPolishing> transcriptPostProcessor;
        // Warms the language model; none where nothing warms it.
        std::shared_ptr<PostProcessingReadiness> postProcessingReadiness;
        UsageStatistics& usageStatistics;
        // The recorder's: captures, their queues and the microphone permission.
        CaptureSession::Environment captureEnvironment;
        Permissions& permissions;
        // The text inserter's.
        Pasteboard& pasteboard;
        Workspace& workspace;
        KeyEventPoster& keyEventPoster;
        // The trigger key's hardware state, for a release that never arrives as an event.
        TriggerKeyState& triggerKey;
        // The batch path's reading of the recording file.
        AudioFiles& audioFiles;
        const Resampler& resampler;
        Executor& mainExecutor;
        // Where the recording file is loaded, off the main thread.
        Executor& loadExecutor;
        // Where each recording's streaming polisher keeps its state.
        Executor& polisherExecutor;
        // Key-event times, the lost-release detector and every timer read this one clock.
        Clock& clock;
        IdSource& ids;
        // Deletes a recording file, ignoring every error.
        std::function<void(const std::filesystem::path&)> removeFile = removeFileIgnoringErrors;
    };

    static std::shared_ptr<DictationController> create(Services services);
    ~DictationController();
    DictationController(const DictationController&) = delete;
    DictationController& operator=(const DictationController&) = delete;

    Observable<Phase> phase{Phase::idle()};
    // The smoothed input level, 0 to 1, for the overlay.
    Observable<double> audioLevel{0.0};
    // The current capture has delivered a sample that is not zero.
    Observable<bool> isMicrophoneLive{false};
    // Run when a lost trigger-key release has been noticed, before it is handled.
    std::function<void()> onFnHoldLost;

    // Starts warming the speech model (and the language model when polishing is on).
    void warmModels();
    // Cancels everything and returns to idle at once; no recording file is left behind.
    void stop();
    // Stops the microphone and delivers the text. Does nothing outside `recording`.
    Task<void> accept();
    // `accept` as a job of its own on the main executor, holding the controller weakly until
    // it starts: what a button or a gesture starts.
    JoinHandle<void> beginAcceptance();
    // Discards the current recording. Does nothing outside `recording`.
    void reject();
    // A failure on display returns to idle at once.
    void clearFailureIfNeeded();
    // Starts a recording when idle.
    void beginRecording(RecordingMode mode);

    // Trigger-key transitions, with their times on the controller's clock.
    void handleFnPress(Timestamp at);
    void handleFnRelease(Timestamp at);
    // Another key went down while the trigger was held: the hold was a shortcut for another
    // application, and the recording its press began is discarded without a word.
    void handleFnChord();

    // One metering step: the level shown after `previous` when the microphone reads `level`.
    static double smoothedLevel(double previous, double level);

    static void removeFileIgnoringErrors(const std::filesystem::path& file);

private:
    struct StaleAcceptance {};

    explicit DictationController(Services services);

    bool isStale(const std::string& operation) const { return operationID_ != operation; }
    bool isWaitingForFnDecision() const;
    std::optional<ProcessId> frontmostExternalApplicationPID() const;

    void showFailure(const std::exception_ptr& error);
    void scheduleReset(Duration after);
    void handleRecorderEvent(const MicrophoneRecorderEvent& event, const std::string& recordingID);
    void handleMicrophoneFailure(const std::exception_ptr& error);
    Task<LiveDictationResult> processBatchRecording(AudioRecording recording, std::string operation);
    void removeRecordingFile(const std::filesystem::path& file);

    void startLivePipeline();
    void cancelLivePipeline();
    // Drops the controller's references to a recording's polisher and pipeline job without
    // cancelling anything, where the fields still hold these.
    void forgetLivePipeline(const std::shared_ptr<StreamingTranscriptPolisher>& polisher,
                            const JoinHandle<LiveDictationResult>& job);

    void cancelInteractionTasks();
    void schedulePushToTalkReveal();
    void beginAutomaticAcceptance();
    void beginMetering();
    void meterTick();
    void reconcileFnHold();

    static Task<LiveDictationResult> runLivePipeline(ModelRunner& runner, std::shared_ptr<LiveAudioCapture> capture,
                                                     std::shared_ptr<StreamingTranscriptPolisher> polisher);
    static Task<void> resetAfter(std::weak_ptr<DictationController> weak, Clock& clock, Duration delay);
    static Task<void> quickTapAcceptance(std::weak_ptr<DictationController> weak, Clock& clock);
    static Task<void> pushToTalkReveal(std::weak_ptr<DictationController> weak, Clock& clock);
    static Task<void> meterLoop(std::weak_ptr<DictationController> weak, Clock& clock);
    static Task<void> acceptIfAlive(std::weak_ptr<DictationController> weak);

    Services services_;
    std::unique_ptr<MicrophoneRecorder> recorder_;
    std::unique_ptr<FocusedTextInserter> textInserter_;

    JobSlot meterTask_;
    JobSlot resetTask_;
    JobSlot pendingPushToTalkAcceptance_;
    JobSlot pushToTalkRevealTask_;
    std::optional<ProcessId> targetPID_;
    std::optional<Timestamp> fnPressedAt_;
    std::optional<Timestamp> lastQuickFnReleaseAt_;
    FnHoldReconciler fnHoldReconciler_;
    std::optional<std::string> operationID_;
    std::string recordingID_;
    // The file of the recording in progress or being accepted, so that `stop` can delete it
    // even when the acceptance never resumes.
    std::optional<std::filesystem::path> recordingFile_;
    std::shared_ptr<LiveAudioCapture> liveAudioCapture_;
    std::shared_ptr<StreamingTranscriptPolisher> livePolisher_;
    JoinHandle<LiveDictationResult> livePipelineTask_;
    MURMURLINE_SEQUENCE_CHECKER(sequence_);
};

}  // namespace murmurline
