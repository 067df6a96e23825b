#include "Background/DictationController.h"

#include "App/Core/AppPreferences.h"
#include "App/Core/PostProcessingReadiness.h"
#include "App/Core/UsageStatistics.h"
#include "Audio/AudioSampleLoader.h"
#include "Concurrency/Cancellation.h"
#include "Concurrency/CancellationError.h"
#include "Concurrency/Sleep.h"
#include "Models/MurmurlineError.h"
#include "System/VocalithLog.h"
#include "Transcription/TranscriptCleaner.h"

#include <fmt/format.h>

#include <system_error>
#include <type_traits>
#include <variant>

namespace murmurline {
namespace {

using Kind = DictationController::Phase::Kind;
using Mode = DictationController::RecordingMode;

const Logger& log() { return VocalithLog::dictation(); }

std::string_view caseName(Mode mode) {
    switch (mode) {
    case Mode::gesturePending: return "gesturePending";
    case Mode::pushToTalk: return "pushToTalk";
    case Mode::continuous: return "continuous";
    }
    return {};
}

bool isSilent(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const MurmurlineError& failure) {
        switch (failure.errorCase()) {
        case MurmurlineError::Case::emptyRecording:
        case MurmurlineError::Case::recordingTooShort:
        case MurmurlineError::Case::noSpeechDetected: return true;
        default: return false;
        }
    } catch (...) {
        return false;
    }
}

Task<void> ignoringErrors(Task<void> task) {
    try {
        co_await std::move(task);
    } catch (...) {}
}

Task<void> warmPolishing(std::shared_ptr<PostProcessingReadiness> readiness, JoinHandle<void> after) {
    co_await readiness->prepare(std::move(after));
}

Task<std::vector<float>> loadSamples(AudioFiles* files, const Resampler* resampler, std::filesystem::path file) {
    co_return AudioSampleLoader::loadMono16k(*files, *resampler, file);
}

}  // namespace

std::shared_ptr<DictationController> DictationController::create(Services services) {
    return std::shared_ptr<DictationController>(new DictationController(std::move(services)));
}

DictationController::DictationController(Services services)
    : services_(std::move(services)),
      recorder_(std::make_unique<MicrophoneRecorder>(services_.captureEnvironment, services_.permissions,
                                                     services_.mainExecutor)),
      textInserter_(std::make_unique<FocusedTextInserter>(services_.pasteboard, services_.workspace,
                                                          services_.keyEventPoster, services_.clock)),
      recordingID_(services_.ids.makeId()) {}

DictationController::~DictationController() {
    meterTask_.cancel();
    resetTask_.cancel();
    pendingPushToTalkAcceptance_.cancel();
    pushToTalkRevealTask_.cancel();
    cancelLivePipeline();
}

void DictationController::removeFileIgnoringErrors(const std::filesystem::path& file) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
}

double DictationController::smoothedLevel(double previous, double level) {
    const double factor = level > previous ? levelAttack : levelRelease;
    const double value = previous + factor * (level - previous);
    return value < levelFloor ? 0 : value;
}

bool DictationController::isWaitingForFnDecision() const {
    return phase->kind == Kind::recording &&
           (phase->mode == Mode::gesturePending || phase->mode == Mode::pushToTalk);
}

std::optional<ProcessId> DictationController::frontmostExternalApplicationPID() const {
    const auto front = services_.workspace.frontmostApplication();
    if (!front) return std::nullopt;
    // A desktop that hides whose window has the focus (Wayland): the focused window is the one
    // dictated into, since our own windows never take the focus while dictating.
    if (!front->processId) return focusedWindowOfUnknownOwner;
    if (*front->processId == services_.workspace.currentProcessId()) return std::nullopt;
    return front->processId;
}

void DictationController::removeRecordingFile(const std::filesystem::path& file) {
    services_.removeFile(file);
    if (recordingFile_ == file) recordingFile_.reset();
}

// Starting a recording.

void DictationController::beginRecording(RecordingMode mode) {
    MURMURLINE_CHECK_SEQUENCE(sequence_);
    if (phase->kind != Kind::idle) return;
    resetTask_.cancel();
    operationID_.reset();
    recordingID_ = services_.ids.makeId();
    targetPID_ = frontmostExternalApplicationPID();
    startLivePipeline();
    log().info(fmt::format("Recording {} starting in {} mode", recordingID_, caseName(mode)));
    isMicrophoneLive.set(false);

    try {
        recorder_->startWhenAuthorized(
            services_.preferences.selectedInputDeviceUID(),
            [capture = liveAudioCapture_](const AudioPCMBuffer& buffer) { capture->append(buffer); },
            [weak = weak_from_this(), recording = recordingID_](const MicrophoneRecorderEvent& event) {
                if (auto self = weak.lock()) self->handleRecorderEvent(event, recording);
            });
    } catch (...) {
        cancelLivePipeline();
        targetPID_.reset();
        showFailure(std::current_exception());
        return;
    }
    if (const auto& session = recorder_->session()) recordingFile_ = session->fileURL();
    audioLevel.set(0);
    phase.set(Phase::recording(mode));
    beginMetering();
}

// The live pipeline.

void DictationController::startLivePipeline() {
    cancelLivePipeline();
    liveAudioCapture_ = std::make_shared<LiveAudioCapture>();
    livePolisher_ = StreamingTranscriptPolisher::create(
        services_.preferences.postProcessingEnabled(), PostProcessingModel::qwen3_0_6b,
        services_.transcriptPostProcessor, services_.polisherExecutor);
    livePipelineTask_ = spawn(services_.mainExecutor,
                              runLivePipeline(services_.modelRunner, liveAudioCapture_, livePolisher_));
}

Task<LiveDictationResult> DictationController::runLivePipeline(
    ModelRunner& runner, std::shared_ptr<LiveAudioCapture> capture,
    std::shared_ptr<StreamingTranscriptPolisher> polisher) {
    // Built outside the await: a lambda temporary inside it is destroyed twice by GCC 12.
    ModelRunner::StableSegmentHandler onStableSegment = [polisher](StreamingStableRange range) {
        return polisher->consumeStableSegment(std::move(range));
    };
    Task<std::string> streaming = runner.transcribeStreaming(capture->stream(), EngineChoice::parakeet,
                                                             std::move(onStableSegment));
    const std::string raw = co_await std::move(streaming);
    std::string cleaned = TranscriptCleaner::clean(raw);
    co_return co_await polisher->finalize(std::move(cleaned));
}

void DictationController::cancelLivePipeline() {
    // The job is told to stop before its stream ends: the end of the stream starts the final
    // pass, and a pipeline that saw the end first would recognize the discarded audio.
    if (livePipelineTask_.isValid()) {
        livePipelineTask_.cancel();
        livePipelineTask_ = {};
    }
    if (liveAudioCapture_) {
        liveAudioCapture_->finish();
        liveAudioCapture_.reset();
    }
    if (livePolisher_) {
        // Posted, never awaited: the polisher's strand may be busy with a polishing call.
        const std::shared_ptr<StreamingTranscriptPolisher> polisher = std::move(livePolisher_);
        livePolisher_.reset();
        spawn(services_.mainExecutor, polisher->cancel());
    }
}

void DictationController::forgetLivePipeline(const std::shared_ptr<StreamingTranscriptPolisher>& polisher,
                                             const JoinHandle<LiveDictationResult>& job) {
    if (livePipelineTask_.isValid() && livePipelineTask_ == job) livePipelineTask_ = {};
    if (livePolisher_ && livePolisher_ == polisher) livePolisher_.reset();
}

// Acceptance.

JoinHandle<void> DictationController::beginAcceptance() {
    MURMURLINE_CHECK_SEQUENCE(sequence_);
    return spawn(services_.mainExecutor, acceptIfAlive(weak_from_this()));
}

Task<void> DictationController::acceptIfAlive(std::weak_ptr<DictationController> weak) {
    if (auto self = weak.lock()) co_await self->accept();
}

void DictationController::beginAutomaticAcceptance() { beginAcceptance(); }

Task<void> DictationController::accept() {
    MURMURLINE_CHECK_SEQUENCE(sequence_);
    if (phase->kind != Kind::recording) co_return;
    // The controller stays while this acceptance waits; a stale one only deletes its file.
    const std::shared_ptr<DictationController> self = shared_from_this();
    if (const auto front = frontmostExternalApplicationPID()) targetPID_ = front;
    const RecordingMode mode = phase->mode;
    cancelInteractionTasks();
    meterTask_.cancel();
    phase.set(Phase::processing(mode == Mode::continuous ? Mode::continuous : Mode::pushToTalk));
    const std::string operation = services_.ids.makeId();
    operationID_ = operation;
    const std::string recording = recordingID_;
    // This recording's pipeline, whatever the fields hold by the time an await returns.
    const std::shared_ptr<LiveAudioCapture> ownCapture = liveAudioCapture_;
    const std::shared_ptr<StreamingTranscriptPolisher> ownPolisher = livePolisher_;
    const JoinHandle<LiveDictationResult> ownJob = livePipelineTask_;
    log().info(fmt::format("Recording {} accepted; stopping microphone", recording));

    AudioRecording audio;
    std::exception_ptr stopError;
    try {
        audio = co_await recorder_->stop();
    } catch (...) {
        stopError = std::current_exception();
    }
    if (stopError) {
        cancelLivePipeline();
        operationID_.reset();
        showFailure(stopError);
        co_return;
    }

    if (ownCapture) ownCapture->finish();
    if (liveAudioCapture_ == ownCapture) liveAudioCapture_.reset();
    if (isStale(operation)) {
        removeRecordingFile(audio.fileURL);
        co_return;
    }
    isMicrophoneLive.set(false);
    recordingFile_ = audio.fileURL;

    std::exception_ptr failure;
    TextInsertionResult inserted = TextInsertionResult::copiedToClipboard;
    std::string transcript;
    try {
        // An incomplete recording's duration says how far the microphone got, not how long
        // the user spoke: one whose open hung past the stop has none, and is no short tap.
        if (audio.isComplete && audio.duration < minimumRecordingDuration)
            throw MurmurlineError::recordingTooShort();
        if (!audio.isComplete)
            log().error(
                fmt::format("Recording {}: microphone did not stop in time; using live audio only", recording));

        std::optional<LiveDictationResult> live;
        if (ownJob.isValid()) {
            std::exception_ptr pipelineError;
            try {
                LiveDictationResult value = co_await ownJob;
                if (!value.rawTranscript.empty()) live = std::move(value);
            } catch (...) {
                pipelineError = std::current_exception();
            }
            forgetLivePipeline(ownPolisher, ownJob);
            // A stop meanwhile cancelled the pipeline: nothing failed, and no batch pass follows.
            if (isStale(operation)) {
                log().info(fmt::format("Recording {} stopped while its live transcript was made", recording));
                throw StaleAcceptance{};
            }
            if (pipelineError)
                log().error(fmt::format("Live pipeline failed for {}: {}; using batch path", recording,
                                        describeError(pipelineError)));
        }

        LiveDictationResult result;
        if (live)
            result = std::move(*live);
        else if (audio.isComplete)
            result = co_await processBatchRecording(audio, operation);
        else
            throw MurmurlineError::microphoneUnavailable(std::string(microphoneDidNotStopMessage));

        if (isStale(operation)) throw StaleAcceptance{};
        if (result.rawTranscript.empty()) throw MurmurlineError::noSpeechDetected();

        transcript = result.transcript;
        inserted = co_await textInserter_->insert(result.transcript, targetPID_);
        if (isStale(operation)) throw StaleAcceptance{};
    } catch (const StaleAcceptance&) {
        removeRecordingFile(audio.fileURL);
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }

    if (failure) {
        if (isStale(operation)) {
            removeRecordingFile(audio.fileURL);
            co_return;
        }
        forgetLivePipeline(ownPolisher, ownJob);
        operationID_.reset();
        targetPID_.reset();
        showFailure(failure);
        removeRecordingFile(audio.fileURL);
        co_return;
    }

    services_.usageStatistics.record(transcript, audio.duration);
    log().info(fmt::format("Recording {} finished: {:f} s, {}", recording, audio.duration,
                           inserted == TextInsertionResult::pasted ? "Pasted" : "Copied"));
    operationID_.reset();
    targetPID_.reset();
    phase.set(Phase::success(inserted));
    scheduleReset(successDisplayDuration);
    removeRecordingFile(audio.fileURL);
}

Task<LiveDictationResult> DictationController::processBatchRecording(AudioRecording recording,
                                                                     std::string operation) {
    const std::vector<float> samples = co_await spawn(
        services_.loadExecutor, loadSamples(&services_.audioFiles, &services_.resampler, recording.fileURL));
    if (isStale(operation)) throw StaleAcceptance{};
    if (samples.size() < minimumSampleCount) throw MurmurlineError::recordingTooShort();

    const std::string recognized = co_await services_.modelRunner.transcribe(samples, EngineChoice::parakeet);
    if (isStale(operation)) throw StaleAcceptance{};
    const std::string cleaned = TranscriptCleaner::clean(recognized);
    if (cleaned.empty()) throw MurmurlineError::noSpeechDetected();

    std::string transcript = cleaned;
    if (services_.preferences.postProcessingEnabled()) {
        try {
            transcript = co_await services_.transcriptPostProcessor->polish(cleaned,
                                                                            PostProcessingModel::qwen3_0_6b);
        } catch (...) {
            // The cleaned text stands.
        }
        if (isStale(operation)) throw StaleAcceptance{};
    }
    LiveDictationResult result;
    result.rawTranscript = cleaned;
    result.transcript = std::move(transcript);
    co_return result;
}

// Failure, reset, events, discarding and stopping.

void DictationController::showFailure(const std::exception_ptr& error) {
    cancelInteractionTasks();
    const std::string message = describeError(error);
    if (isSilent(error)) {
        log().info(fmt::format("Dictation ended without speech: {}", message));
        phase.set(Phase::idle());
        return;
    }
    log().error(fmt::format("Dictation failed: {}", message));
    phase.set(Phase::failure(message));
    scheduleReset(failureDisplayDuration);
}

void DictationController::scheduleReset(Duration after) {
    resetTask_.start(services_.mainExecutor, shared_from_this(), &resetAfter, services_.clock, after);
}

Task<void> DictationController::resetAfter(std::weak_ptr<DictationController> weak, Clock& clock, Duration delay) {
    co_await sleepFor(clock, delay);
    if (co_await isCancellationRequested()) co_return;
    if (auto self = weak.lock()) self->phase.set(Phase::idle());
}

void DictationController::clearFailureIfNeeded() {
    MURMURLINE_CHECK_SEQUENCE(sequence_);
    if (phase->kind != Kind::failure) return;
    resetTask_.cancel();
    phase.set(Phase::idle());
}

void DictationController::handleRecorderEvent(const MicrophoneRecorderEvent& event,
                                              const std::string& recordingID) {
    if (recordingID != recordingID_) return;
    std::visit(
        [&](const auto& value) {
            using Value = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<Value, MicrophoneRecorderEvent::Started>) {
                log().info(fmt::format("Recording {}: microphone {} running at {:f} Hz {} ch (attempt {})",
                                       recordingID, value.device, value.sampleRate, value.channels, value.attempt));
            } else if constexpr (std::is_same_v<Value, MicrophoneRecorderEvent::FirstBuffer>) {
                log().info(fmt::format("Recording {}: first audio after {:f} s", recordingID, value.latency));
            } else if constexpr (std::is_same_v<Value, MicrophoneRecorderEvent::Recovered>) {
                log().info(fmt::format("Recording {}: capture rebuilt ({})", recordingID, value.rebuild));
            } else {
                handleMicrophoneFailure(
                    std::make_exception_ptr(MurmurlineError::microphoneUnavailable(value.message)));
            }
        },
        event.value);
}

void DictationController::handleMicrophoneFailure(const std::exception_ptr& error) {
    if (phase->kind != Kind::recording) return;
    log().error(fmt::format("Recording {} failed: {}", recordingID_, describeError(error)));
    cancelInteractionTasks();
    meterTask_.cancel();
    cancelLivePipeline();
    // The failed capture deletes its own file.
    recordingFile_.reset();
    isMicrophoneLive.set(false);
    targetPID_.reset();
    showFailure(error);
}

void DictationController::reject() {
    MURMURLINE_CHECK_SEQUENCE(sequence_);
    if (phase->kind != Kind::recording) return;
    log().info(fmt::format("Recording {} discarded", recordingID_));
    cancelInteractionTasks();
    meterTask_.cancel();
    recorder_->cancel();
    recordingFile_.reset();  // the abandoned capture deletes it
    cancelLivePipeline();
    isMicrophoneLive.set(false);
    targetPID_.reset();
    phase.set(Phase::idle());
}

void DictationController::stop() {
    MURMURLINE_CHECK_SEQUENCE(sequence_);
    resetTask_.cancel();
    meterTask_.cancel();
    cancelInteractionTasks();
    operationID_.reset();
    cancelLivePipeline();
    if (phase->kind == Kind::recording) recorder_->cancel();
    // A recording in progress or in an acceptance that may never resume (at shutdown the
    // main loop ends first): its file goes now.
    if (recordingFile_) removeRecordingFile(*recordingFile_);
    isMicrophoneLive.set(false);
    targetPID_.reset();
    phase.set(Phase::idle());
}

void DictationController::warmModels() {
    MURMURLINE_CHECK_SEQUENCE(sequence_);
    JoinHandle<void> speech = spawn(services_.mainExecutor,
                                    ignoringErrors(services_.modelRunner.prepare(EngineChoice::parakeet, {})));
    if (services_.preferences.postProcessingEnabled() && services_.postProcessingReadiness)
        spawn(services_.mainExecutor, warmPolishing(services_.postProcessingReadiness, speech));
}

// Gestures, timers and metering.

void DictationController::cancelInteractionTasks() {
    pendingPushToTalkAcceptance_.cancel();
    pushToTalkRevealTask_.cancel();
    fnPressedAt_.reset();
    lastQuickFnReleaseAt_.reset();
    fnHoldReconciler_ = {};
}

void DictationController::handleFnPress(Timestamp at) {
    MURMURLINE_CHECK_SEQUENCE(sequence_);
    clearFailureIfNeeded();
    // A press while a press is still tracked: its release never arrived. When the hardware
    // was seen up meanwhile, that is when it ended; handling it first lets this press count.
    if (fnPressedAt_ && fnHoldReconciler_.releasedSince) handleFnRelease(*fnHoldReconciler_.releasedSince);

    switch (phase->kind) {
    case Kind::processing:
    case Kind::success:
    case Kind::failure: return;
    case Kind::idle:
        fnPressedAt_ = at;
        lastQuickFnReleaseAt_.reset();
        fnHoldReconciler_ = {};
        beginRecording(Mode::gesturePending);
        schedulePushToTalkReveal();
        return;
    case Kind::recording: break;
    }

    if (phase->mode == Mode::continuous) {
        cancelInteractionTasks();
        beginAutomaticAcceptance();
        return;
    }
    if (!lastQuickFnReleaseAt_ || at - *lastQuickFnReleaseAt_ > doubleTapInterval ||
        !pendingPushToTalkAcceptance_.holdsRun())
        return;
    pendingPushToTalkAcceptance_.cancel();
    pushToTalkRevealTask_.cancel();
    lastQuickFnReleaseAt_.reset();
    fnPressedAt_ = at;
    phase.set(Phase::recording(Mode::continuous));
    log().info(fmt::format("Recording {} switched to continuous mode", recordingID_));
}

void DictationController::handleFnChord() {
    MURMURLINE_CHECK_SEQUENCE(sequence_);
    // Only a hold still being decided: a hands-free recording is not held, and a press that
    // accepted it has done so already.
    if (!isWaitingForFnDecision() || !fnPressedAt_) return;
    log().info(fmt::format("Recording {}: the trigger key was part of a shortcut", recordingID_));
    reject();
}

void DictationController::handleFnRelease(Timestamp at) {
    MURMURLINE_CHECK_SEQUENCE(sequence_);
    if (!fnPressedAt_) return;
    if (isWaitingForFnDecision()) {
        pushToTalkRevealTask_.cancel();
        if (at - *fnPressedAt_ > quickTapMaximumDuration) {
            lastQuickFnReleaseAt_.reset();
            cancelInteractionTasks();
            beginAutomaticAcceptance();
        } else {
            lastQuickFnReleaseAt_ = at;
            pendingPushToTalkAcceptance_.start(services_.mainExecutor, shared_from_this(), &quickTapAcceptance,
                                               services_.clock);
        }
    }
    fnPressedAt_.reset();
}

Task<void> DictationController::quickTapAcceptance(std::weak_ptr<DictationController> weak, Clock& clock) {
    co_await sleepFor(clock, doubleTapInterval);
    if (co_await isCancellationRequested()) co_return;
    const auto self = weak.lock();
    if (!self || !self->isWaitingForFnDecision()) co_return;
    self->lastQuickFnReleaseAt_.reset();
    // Forgotten, not cancelled: the acceptance clears the interaction jobs, and this one must
    // not be the job it cancels. The acceptance runs as a job of its own for the same reason.
    self->pendingPushToTalkAcceptance_.forget();
    self->beginAutomaticAcceptance();
}

void DictationController::schedulePushToTalkReveal() {
    pushToTalkRevealTask_.start(services_.mainExecutor, shared_from_this(), &pushToTalkReveal, services_.clock);
}

Task<void> DictationController::pushToTalkReveal(std::weak_ptr<DictationController> weak, Clock& clock) {
    co_await sleepFor(clock, pushToTalkRevealDelay);
    if (co_await isCancellationRequested()) co_return;
    const auto self = weak.lock();
    if (!self) co_return;
    if (self->phase->kind != Kind::recording || self->phase->mode != Mode::gesturePending || !self->fnPressedAt_)
        co_return;
    self->pushToTalkRevealTask_.forget();
    self->phase.set(Phase::recording(Mode::pushToTalk));
}

void DictationController::beginMetering() {
    meterTask_.cancel();
    // The first tick at once, so that the overlay's first frame has a level.
    meterTick();
    if (phase->kind != Kind::recording) return;
    meterTask_.start(services_.mainExecutor, shared_from_this(), &meterLoop, services_.clock);
}

Task<void> DictationController::meterLoop(std::weak_ptr<DictationController> weak, Clock& clock) {
    Timestamp due = clock.now() + meterInterval;
    for (;;) {
        co_await sleepUntil(clock, due);
        if (co_await isCancellationRequested()) co_return;
        const auto self = weak.lock();
        if (!self || self->phase->kind != Kind::recording) co_return;
        self->meterTick();
        due = clock.now() + meterInterval;
    }
}

void DictationController::meterTick() {
    if (phase->kind != Kind::recording) return;
    if (!isMicrophoneLive.value() && recorder_->hasNonZeroAudio()) isMicrophoneLive.set(true);
    reconcileFnHold();
    if (phase->kind != Kind::recording) return;
    audioLevel.set(smoothedLevel(audioLevel.value(), recorder_->currentLevel()));
}

void DictationController::reconcileFnHold() {
    if (!isWaitingForFnDecision() || !fnPressedAt_) return;
    const bool down = services_.triggerKey.isTriggerKeyDown();
    const Timestamp now = services_.clock.now();
    if (!fnHoldReconciler_.observe(down, now)) return;
    log().error(fmt::format("Recording {}: Fn release event was lost; ending the hold", recordingID_));
    fnHoldReconciler_ = {};
    if (onFnHoldLost) onFnHoldLost();
    handleFnRelease(now);
}

}  // namespace murmurline
