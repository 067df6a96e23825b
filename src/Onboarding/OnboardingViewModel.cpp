/*
 * Drives the setup flow from step to step and holds the observable values its pages show. next()
 * and back() go through move(), which restarts permission polling and the microphone test to suit
 * the new step. Leaving the output step starts a download run unless both models have already been
 * shown to load: runDownloads() prepares them side by side through prepareModel(), and the run's
 * id keeps outdated runs from publishing. Progress and microphone levels come in through callbacks
 * that post to the main loop and hold the model weakly.
 */
#include "Onboarding/OnboardingViewModel.h"

#include "Concurrency/Cancellation.h"
#include "Concurrency/CancellationError.h"
#include "Concurrency/Sleep.h"
#include "Models/MurmurlineError.h"
#include "Text/Unicode.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stop_token>
#include <vector>

namespace murmurline {

namespace {

// The first step a progress display shows for a fraction it cannot read.
constexpr double firstVisibleFraction = 0.02;

// Infinite or not-a-number input reads as 0.02, since clamping would let a NaN through to an
// integer conversion with no defined result; 1.3 reads as 1.
double readableFraction(double fraction) {
    return std::isfinite(fraction) ? std::clamp(fraction, 0.0, 1.0) : firstVisibleFraction;
}

}  // namespace

std::optional<OnboardingViewModel::Step> OnboardingViewModel::stepFromRawValue(int rawValue) {
    if (rawValue < 0 || rawValue >= stepCount) return std::nullopt;
    return static_cast<Step>(rawValue);
}

// The model must be owned by a shared_ptr, because its tasks and callbacks are made with
// shared_from_this() and weak_from_this(). Neither is usable inside the constructor, so no task
// can be started there.
std::shared_ptr<OnboardingViewModel> OnboardingViewModel::create(Services services,
                                                                 std::function<void()> completion) {
    return std::shared_ptr<OnboardingViewModel>(
        new OnboardingViewModel(std::move(services), std::move(completion)));
}

// The preference is read from the parameter before services_ takes it over, and the monitor is
// built from services_. Members are initialised in declaration order, so postProcessingEnabled,
// services_ and microphoneMonitor_ have to be declared in that order.
OnboardingViewModel::OnboardingViewModel(Services services, std::function<void()> completion)
    : postProcessingEnabled(services.preferences.postProcessingEnabled()),
      services_(std::move(services)),
      completion_(std::move(completion)),
      microphoneMonitor_(services_.levelEngine, services_.devices) {
    microphoneGranted.set(services_.permissions.isMicrophoneGranted());
    accessibilityGranted.set(services_.permissions.isAccessibilityTrusted());
    const bool speechOnDisk = services_.isSpeechModelDownloaded();
    const bool languageOnDisk = services_.isLanguageModelDownloaded();
    if (speechOnDisk) {
        transcriptionProgress.set(1.0);
        transcriptionStatus.set(std::string(readyStatus));
    }
    if (languageOnDisk) {
        postProcessingProgress.set(1.0);
        postProcessingStatus.set(std::string(readyStatus));
    }
    if (speechOnDisk && languageOnDisk) {
        downloadState.set(DownloadState::ready());
        presenceUnverified_ = true;
    }
}

OnboardingViewModel::~OnboardingViewModel() {
    modelPreparationTask_.cancel();
    permissionPollTask_.cancel();
    if (microphoneMonitor_.isRunning()) microphoneMonitor_.stop();
}

// The middle steps have a gate, and a press while it is closed does nothing: models ready,
// microphone granted, input access granted. The first step has no gate and the last one hands over
// to the completion.
void OnboardingViewModel::next() {
    MURMURLINE_CHECK_SEQUENCE(sequence_);
    switch (step.value()) {
    case Step::output:
        move(Step::download);
        // Files on disk are not yet a model that loads (a download cut short can leave a
        // damaged file behind), so a flow that found both models still loads them once.
        if (downloadState->kind != DownloadState::Kind::ready || presenceUnverified_) startModelDownloads();
        return;
    case Step::download:
        if (downloadState->kind == DownloadState::Kind::ready) move(Step::microphone);
        return;
    case Step::microphone:
        if (microphoneGranted.value()) move(Step::accessibility);
        return;
    case Step::accessibility:
        if (accessibilityGranted.value()) move(Step::ready);
        return;
    case Step::ready:
        permissionPollTask_.cancel();
        // The completion may let this model go: nothing of it is touched afterwards.
        if (auto completion = completion_) completion();
        return;
    }
}

void OnboardingViewModel::back() {
    MURMURLINE_CHECK_SEQUENCE(sequence_);
    // While a run is going the download step cannot be left backwards: coming forward again would
    // find the state not ready, cancel the run and start it anew.
    if (downloadState->kind == DownloadState::Kind::downloading && step.value() == Step::download) return;
    if (step.value() == Step::output) return;
    move(static_cast<Step>(static_cast<int>(step.value()) - 1));
}

// The old step's polling and microphone use end before the step changes, and the new step starts
// its own afterwards. Permissions are read again in between, so the microphone test decides on
// current grants.
void OnboardingViewModel::move(Step target) {
    permissionPollTask_.cancel();
    if (microphoneMonitor_.isRunning()) microphoneMonitor_.stop();
    // Compared with the old step, hence before step.set(); the view reads the direction when it
    // slides the new page in.
    navigationDirection = static_cast<int>(target) < static_cast<int>(step.value()) ? NavigationDirection::backward
                                                                                    : NavigationDirection::forward;
    step.set(target);
    refreshPermissions();
    if (target == Step::microphone || target == Step::accessibility) beginPermissionPolling();
    updateMicrophoneTest();
}

void OnboardingViewModel::setPostProcessingEnabled(bool enabled) {
    MURMURLINE_CHECK_SEQUENCE(sequence_);
    if (enabled == postProcessingEnabled.value()) return;
    postProcessingEnabled.set(enabled);
    services_.preferences.setPostProcessingEnabled(enabled);
    if (!enabled && downloadState->kind == DownloadState::Kind::ready) services_.readiness->unload();
}

// Downloads

void OnboardingViewModel::retryDownloads() {
    MURMURLINE_CHECK_SEQUENCE(sequence_);
    if (downloadState->kind != DownloadState::Kind::downloading) startModelDownloads();
}

void OnboardingViewModel::startModelDownloads() {
    // The last run is told to stop before the new state is published.
    modelPreparationTask_.cancel();
    // Cancelling does not take back updates already queued on the loop. They carry their run's id,
    // so a fresh id makes them stale.
    const std::uint64_t id = nextOperationID_++;
    modelPreparationOperationID_ = id;
    downloadState.set(DownloadState::downloading());
    // The value 1.0 also serves as a flag: runDownloads() reads it back to tell prepareModel()
    // that the files were there before the run. It has to stay untouched until then.
    transcriptionProgress.set(services_.isSpeechModelDownloaded() ? 1.0 : 0.0);
    transcriptionStatus.set(std::string(transcriptionProgress.value() == 1.0 ? preparing : startingDownload));
    postProcessingProgress.set(services_.isLanguageModelDownloaded() ? 1.0 : 0.0);
    postProcessingStatus.set(std::string(postProcessingProgress.value() == 1.0 ? preparing : startingDownload));
    transcriptionBytes.set(std::nullopt);
    postProcessingBytes.set(std::nullopt);
    modelPreparationTask_.start(services_.mainLoop, shared_from_this(), &runDownloads, id);
}

// Both models are prepared even with post-processing switched off. Each preparation returns an
// error line or nothing, so one model's failure does not stop the other, and the two lines end up
// in one message, speech first.
Task<void> OnboardingViewModel::runDownloads(std::weak_ptr<OnboardingViewModel> weak, std::uint64_t id) {
    auto self = weak.lock();
    if (!self) co_return;
    Executor& loop = self->services_.mainLoop;
    auto speech = spawn(loop,
                        prepareModel(weak, id, PreparedModel::speech, self->transcriptionProgress.value() == 1.0));
    auto language = spawn(
        loop, prepareModel(weak, id, PreparedModel::language, self->postProcessingProgress.value() == 1.0));
    // Both preparations are this run's children: stopping the run stops them, and the run
    // still waits for both to end.
    const std::stop_token token = co_await currentStopToken();
    std::stop_callback stopChildren(token, [speech, language] {
        speech.cancel();
        language.cancel();
    });
    const std::optional<std::string> speechError = co_await speech.uncancellable();
    const std::optional<std::string> languageError = co_await language.uncancellable();

    // Another run may have begun while this one waited for its children; the published state is
    // then that run's.
    if (!self->isCurrentRun(id)) co_return;
    if (co_await isCancellationRequested()) co_return;

    std::vector<std::string> lines;
    if (speechError) lines.push_back(*speechError);
    if (languageError) lines.push_back(*languageError);
    if (!lines.empty()) {
        std::string message = lines.front();
        for (std::size_t i = 1; i < lines.size(); ++i) message += "\n" + lines[i];
        self->downloadState.set(DownloadState::failed(std::move(message)));
        self->modelPreparationTask_.forget();
        co_return;
    }
    // Finished means on disk by the very tests that decide at the next start whether setup
    // is complete, not merely loaded in memory.
    std::vector<std::string> missing;
    if (!self->services_.isSpeechModelDownloaded())
        missing.push_back(std::string(speechFailurePrefix) + std::string(filesMissing));
    if (!self->services_.isLanguageModelDownloaded())
        missing.push_back(std::string(cleanupFailurePrefix) + std::string(filesMissing));
    if (!missing.empty()) {
        std::string message = missing.front();
        for (std::size_t i = 1; i < missing.size(); ++i) message += "\n" + missing[i];
        self->downloadState.set(DownloadState::failed(std::move(message)));
        self->modelPreparationTask_.forget();
        co_return;
    }
    // Unloads the language model the run has just prepared when the preference is off, also if it
    // was switched off during the run, when setPostProcessingEnabled() leaves the unloading to
    // this line.
    if (!self->postProcessingEnabled.value()) self->services_.readiness->unload();
    if (!self->isCurrentRun(id)) co_return;
    // A failed run leaves the flag as it was; success clears it, so passing the output step again
    // does not load the models anew.
    self->presenceUnverified_ = false;
    self->downloadState.set(DownloadState::ready());
    self->modelPreparationTask_.forget();
}

// Where one model's preparation shows itself: its row, the texts of its failures, and how it
// is prepared and removed.
struct OnboardingViewModel::ModelRow {
    Observable<double> OnboardingViewModel::*progress;
    Observable<std::string> OnboardingViewModel::*status;
    Observable<std::optional<ByteCounts>> OnboardingViewModel::*bytes;
    std::string (*label)(const ModelPreparationUpdate&, bool loadingFromDisk);
    std::string_view cancelled;
    std::string_view failurePrefix;
    std::function<std::string()> Services::*remove;
};

// The rows are function-local statics, so the references captured by progress handlers stay valid
// after prepareModel() has ended.
const OnboardingViewModel::ModelRow& OnboardingViewModel::rowOf(PreparedModel model) {
    static const ModelRow speech{&OnboardingViewModel::transcriptionProgress,
                                 &OnboardingViewModel::transcriptionStatus,
                                 &OnboardingViewModel::transcriptionBytes,
                                 [](const ModelPreparationUpdate& update, bool) { return update.status(); },
                                 speechCancelled,
                                 speechFailurePrefix,
                                 &Services::removeSpeechModel};
    static const ModelRow language{&OnboardingViewModel::postProcessingProgress,
                                   &OnboardingViewModel::postProcessingStatus,
                                   &OnboardingViewModel::postProcessingBytes,
                                   &postProcessingStatusLabel,
                                   cleanupCancelled,
                                   cleanupFailurePrefix,
                                   &Services::removeLanguageModel};
    return model == PreparedModel::speech ? speech : language;
}

// Prepares one model and returns nothing on success, or the line to show on failure. An outdated
// run that fails also returns nothing, as runDownloads() drops its results anyway.
Task<std::optional<std::string>> OnboardingViewModel::prepareModel(std::weak_ptr<OnboardingViewModel> weak,
                                                                   std::uint64_t id, PreparedModel model,
                                                                   bool wasOnDisk) {
    auto self = weak.lock();
    if (!self) co_return std::nullopt;
    const ModelRow& row = rowOf(model);
    Executor* loop = &self->services_.mainLoop;
    // Updates are posted, so the observables change on the main loop whichever thread reports
    // progress. The handler takes the loop by pointer and the model weakly, so neither it nor a
    // queued update keeps the model alive.
    auto handler = [weak, id, loop, &row, wasOnDisk](const ModelPreparationUpdate& update) {
        loop->post([weak, id, update, &row, wasOnDisk] {
            auto owner = weak.lock();
            if (!owner || !owner->isCurrentRun(id)) return;
            ((*owner).*row.progress).set(update.fractionCompleted());
            ((*owner).*row.status).set(row.label(update, wasOnDisk));
            // The counts stand until the download reports new ones; the steps after it move no bytes.
            if (update.bytesTotal())
                ((*owner).*row.bytes).set(ByteCounts{update.bytesCompleted().value_or(0), *update.bytesTotal()});
        });
    };
    std::exception_ptr error;
    try {
        if (model == PreparedModel::speech)
            co_await self->services_.modelRunner.prepare(EngineChoice::parakeet, handler);
        else
            co_await self->services_.postProcessor.prepare(PostProcessingModel::qwen3_0_6b, handler);
    } catch (const CancellationError&) {
        // No status is set and no files are removed on cancellation. If the run itself was
        // cancelled, runDownloads() drops this text; it shows only when a preparation was
        // cancelled by itself.
        co_return std::string(row.cancelled);
    } catch (...) {
        error = std::current_exception();
    }
    // This stands before the removal below, so an outdated run cannot delete files that a newer
    // run may be using.
    if (!self->isCurrentRun(id)) co_return std::nullopt;
    if (!error) {
        ((*self).*row.progress).set(1.0);
        ((*self).*row.status).set(std::string(readyStatus));
        co_return std::nullopt;
    }
    // Of a model on disk that does not load, only what is shown damaged goes, so that trying
    // again downloads just that; the line says what happened to the files.
    std::string files;
    if (wasOnDisk && self->services_.*row.remove) files = (self->services_.*row.remove)();
    ((*self).*row.status).set(std::string(downloadFailed));
    std::string line = std::string(row.failurePrefix) + errorMessage(error);
    if (!files.empty()) line += " " + files;
    co_return line;
}

// Turns the preparation's free text into one of the fixed row labels. The search for "download"
// has to come before that for "load", which it contains. With 40 of 100 bytes the label is
// downloadingFiles, with 100 of 100 finishingSetup; without counts, loadingFromDisk decides. Text
// with neither word gives checkingFiles.
std::string OnboardingViewModel::postProcessingStatusLabel(const ModelPreparationUpdate& update,
                                                           bool loadingFromDisk) {
    if (update.fractionCompleted() >= 1.0) return std::string(readyStatus);
    const std::string folded = Unicode::lowercased(update.status());
    // The preparation names its whole first phase a download, also while it only checks and
    // maps files already on disk: a model found on disk is being loaded, not fetched.
    if (folded.find("download") != std::string::npos) {
        // Where the bytes are counted they decide: nothing left to fetch is no download.
        if (update.bytesTotal())
            return std::string(update.bytesCompleted().value_or(0) < *update.bytesTotal() ? downloadingFiles
                                                                                          : finishingSetup);
        return std::string(loadingFromDisk ? finishingSetup : downloadingFiles);
    }
    if (folded.find("load") != std::string::npos) return std::string(finishingSetup);
    return std::string(checkingFiles);
}

std::string OnboardingViewModel::errorMessage(const std::exception_ptr& error) { return describeError(error); }

// Each model counts half: 0.5 and 0.25 give 37.5, cut to 37. Truncation keeps 100 for when both
// are full; 1 and 0.999 give 99.
int OnboardingViewModel::combinedPercent(double transcription, double postProcessing) {
    return static_cast<int>(
        std::trunc((readableFraction(transcription) + readableFraction(postProcessing)) * 0.5 * 100.0));
}

int OnboardingViewModel::rowPercent(double fraction) {
    return static_cast<int>(std::trunc(readableFraction(fraction) * 100.0));
}

namespace {

// Sizes in decimal units, as the model hub lists them: gigabytes from 1 GB on, with tenths
// there and below 10 MB, where whole units would hide the progress.
struct SizeUnit {
    double bytes;
    const char* name;
    bool tenths;
    static SizeUnit forTotal(std::uint64_t total) {
        if (total >= 1'000'000'000) return {1e9, "GB", true};
        return {1e6, "MB", total < 10'000'000};
    }
    // Completed parts round down, so that they never show the total before it is there.
    std::string format(std::uint64_t value, bool roundDown) const {
        // In tenths, 1,250,000,000 bytes scale to 12.5, which shows as 1.2 when rounded down and
        // 1.3 when rounded.
        const double scale = tenths ? 10.0 : 1.0;
        const double scaled = static_cast<double>(value) / bytes * scale;
        const double shown = (roundDown ? std::floor(scaled) : std::round(scaled)) / scale;
        char text[32];
        std::snprintf(text, sizeof text, tenths ? "%.1f" : "%.0f", shown);
        return text;
    }
};

}  // namespace

// Both figures use the unit picked from the total: 1,990,000,000 of 2,000,000,000 reads "1.9 of
// 2.0 GB". Counts above the total are held to it.
std::string OnboardingViewModel::byteCountText(const ByteCounts& counts) {
    const SizeUnit unit = SizeUnit::forTotal(counts.total);
    return unit.format(std::min(counts.completed, counts.total), true) + " of " + unit.format(counts.total, false) +
           " " + unit.name;
}

std::string OnboardingViewModel::sizeText(std::uint64_t bytes) {
    const SizeUnit unit = SizeUnit::forTotal(bytes);
    return unit.format(bytes, false) + " " + unit.name;
}

// Permissions

void OnboardingViewModel::refreshPermissions() {
    microphoneGranted.set(services_.permissions.isMicrophoneGranted());
    refreshAccessibilityPermission();
}

// A grant hides the troubleshooting text; a missing grant leaves it as it is, so polling does not
// close it.
void OnboardingViewModel::refreshAccessibilityPermission() {
    accessibilityGranted.set(services_.permissions.isAccessibilityTrusted());
    if (accessibilityGranted.value()) showAccessibilityTroubleshooting.set(false);
}

void OnboardingViewModel::applicationDidBecomeActive() {
    MURMURLINE_CHECK_SEQUENCE(sequence_);
    services_.mainLoop.post([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->refreshAccessibilityPermission();
    });
}

void OnboardingViewModel::openMicrophoneSettings() {
    const bool opened = services_.permissions.openPrivacySettings(SystemPermissions::microphoneAnchor);
    showMicrophoneSettingsHelp.set(!opened);
}

void OnboardingViewModel::openAccessibilitySettings() {
    MURMURLINE_CHECK_SEQUENCE(sequence_);
    services_.permissions.openPrivacySettings(SystemPermissions::accessibilityAnchor);
}

void OnboardingViewModel::requestMicrophone() {
    MURMURLINE_CHECK_SEQUENCE(sequence_);
    using Status = Permissions::AuthorizationStatus;
    const Status status = services_.permissions.microphoneStatus();
    // Restricted here means the sound server refused the connection: no settings page grants
    // that, so the press only checks again (the page says what to look at).
    if (status == Status::restricted) {
        refreshPermissions();
        updateMicrophoneTest();
        beginPermissionPolling();
        return;
    }
    if (status == Status::denied) {
        openMicrophoneSettings();
        beginPermissionPolling();
        return;
    }
    // The lambda object is gone once this statement ends, while the coroutine may still wait for
    // the answer. The model is therefore passed as a parameter, which lives in the coroutine's
    // frame and keeps the model alive; a capture would dangle.
    spawn(services_.mainLoop, [](std::shared_ptr<OnboardingViewModel> self) -> Task<void> {
        const bool granted = co_await self->services_.permissions.requestMicrophone();
        self->microphoneGranted.set(granted);
        if (!granted && self->services_.permissions.microphoneStatus() == Status::denied)
            self->openMicrophoneSettings();
        self->updateMicrophoneTest();
        self->beginPermissionPolling();
    }(shared_from_this()));
}

// The first press prompts, and a further press without a grant shows the troubleshooting text
// instead of prompting again. Polling then picks up a grant made elsewhere.
void OnboardingViewModel::requestAccessibility() {
    MURMURLINE_CHECK_SEQUENCE(sequence_);
    refreshAccessibilityPermission();
    if (accessibilityGranted.value()) return;
    if (accessibilityRequestStarted.value()) {
        showAccessibilityTroubleshooting.set(true);
    } else {
        accessibilityRequestStarted.set(true);
        showAccessibilityTroubleshooting.set(false);
        services_.permissions.promptForAccessibility();
    }
    beginPermissionPolling();
}

// Moves on without the gate in next(), which would refuse. If the recheck finds access granted
// after all, the step stays and next() is open.
void OnboardingViewModel::continueWithoutInputAccess() {
    MURMURLINE_CHECK_SEQUENCE(sequence_);
    if (step.value() != Step::accessibility) return;
    refreshAccessibilityPermission();
    if (accessibilityGranted.value()) return;
    move(Step::ready);
}

void OnboardingViewModel::beginPermissionPolling() {
    permissionPollTask_.start(services_.mainLoop, shared_from_this(), &pollPermissions);
}

// Reads the permissions at once and then after each interval until cancelled. The microphone test
// is updated after the permissions, so a grant found by a pass can start the microphone in that
// same pass.
Task<void> OnboardingViewModel::pollPermissions(std::weak_ptr<OnboardingViewModel> weak) {
    while (true) {
        if (co_await isCancellationRequested()) co_return;
        auto self = weak.lock();
        if (!self) co_return;
        self->refreshPermissions();
        self->updateMicrophoneTest();
        try {
            co_await sleepFor(self->services_.clock, permissionPollInterval);
        } catch (const CancellationError&) {
            // The next pass's check ends the loop.
        }
    }
}

// Brings the monitor in line with the step and the grant. Repeated calls are fine: a running
// monitor is left alone while both still hold, and stopped when either no longer does.
void OnboardingViewModel::updateMicrophoneTest() {
    if (step.value() == Step::microphone && microphoneGranted.value()) {
        if (microphoneMonitor_.isRunning()) return;
        microphoneLevel.set(0.0);
        Executor* loop = &services_.mainLoop;
        try {
            // Levels are posted to the main loop and check the step again there, since one queued
            // before the step was left would overwrite the zero set on leaving.
            microphoneMonitor_.start(services_.preferences.selectedInputDeviceUID(),
                                     [weak = weak_from_this(), loop](double level) {
                                         loop->post([weak, level] {
                                             auto self = weak.lock();
                                             if (self && self->step.value() == Step::microphone)
                                                 self->microphoneLevel.set(level);
                                         });
                                     });
        } catch (const std::exception&) {
            // The next polling pass tries again.
        }
        return;
    }
    if (microphoneMonitor_.isRunning()) microphoneMonitor_.stop();
    microphoneLevel.set(0.0);
}

}  // namespace murmurline
