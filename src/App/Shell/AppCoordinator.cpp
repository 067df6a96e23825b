/*
 * Moves the application between first-run setup, background operation and shutdown, and routes
 * shortcut events and menu choices to the services that act on them. `start()` picks the first
 * state. `showOnboarding()` tears background operation down before setup appears, and
 * `completeOnboarding()` builds it up again through `enterBackgroundMode()`. The dictation
 * controller, the readiness object and the overlay are made on first use and then shared by these
 * paths. The public entry points that change state belong to one sequence, and `mode_` records the
 * last transition for `showPrimaryWindow()`.
 */
#include "App/Shell/AppCoordinator.h"

#include "Audio/AudioInputDeviceManager.h"
#include "System/FnUsagePreference.h"

namespace murmurline {

namespace {

// Compares the whole phase, mode included, so a recording in another mode does not count.
bool isContinuousRecording(const DictationController::Phase& phase) {
    return phase == DictationController::Phase::recording(DictationController::RecordingMode::continuous);
}

}  // namespace

// The constructor is private, so `std::make_shared` cannot reach it. The object must be owned by a
// `shared_ptr` before `weak_from_this()` yields anything usable in the callbacks.
std::shared_ptr<AppCoordinator> AppCoordinator::create(Services services) {
    return std::shared_ptr<AppCoordinator>(new AppCoordinator(std::move(services)));
}

AppCoordinator::AppCoordinator(Services services) : services_(std::move(services)) {}

const std::shared_ptr<PostProcessingReadiness>& AppCoordinator::postProcessingReadiness() {
    MURMURLINE_CHECK_SEQUENCE(sequence_);
    if (!readiness_) readiness_ = services_.makeReadiness();
    return readiness_;
}

DictationController& AppCoordinator::dictationController() {
    MURMURLINE_CHECK_SEQUENCE(sequence_);
    // Asking for the readiness here makes it if needed, so the controller, the home model and the
    // setup flow all share one object.
    if (!dictationController_) dictationController_ = services_.makeDictationController(postProcessingReadiness());
    return *dictationController_;
}

// The flag is never cleared, not even after `stop()` closes the overlay, which keeps creation to
// one call per coordinator.
void AppCoordinator::ensureOverlay() {
    if (overlayCreated_) return;
    services_.shell.createOverlay(dictationController());
    overlayCreated_ = true;
}

// The stored flag alone is not enough, since model files can disappear later. Nothing is cached,
// and the two model checks run only when the flag is set.
bool AppCoordinator::isSetupComplete() const {
    return services_.preferences.completedOnboarding() && services_.isSpeechModelDownloaded() &&
           services_.isLanguageModelDownloaded();
}

void AppCoordinator::start() {
    MURMURLINE_CHECK_SEQUENCE(sequence_);
    if (isSetupComplete()) {
        enterBackgroundMode();
        showHome();
    } else {
        showOnboarding();
    }
}

// Runs after a normal start and again after each finished setup, so its steps must tolerate
// repetition. The overlay has to exist before it is shown.
void AppCoordinator::enterBackgroundMode() {
    mode_ = Mode::background;
    // Linux has no activation policy: the application is always a regular one.
    disableSystemFnShortcutOnce();
    services_.shell.installStatusItem();
    ensureOverlay();
    services_.shell.showOverlay();
    services_.updater->startIfConfigured();
    observeDictationPhaseForShortcuts();

    auto& controller = dictationController();
    // The coordinator owns the controller, so a strong capture here would form a cycle and keep
    // both alive.
    controller.onFnHoldLost = [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->services_.shortcutMonitor.resetFnKeyState();
    };
    services_.shortcutMonitor.start([weak = weak_from_this()](const DictationShortcutEvent& event) {
        if (auto self = weak.lock()) self->handleShortcutEvent(event);
    });
    controller.warmModels();

    // What the menu shows can change while it is open or between openings that the tray
    // host never announces.
    menuSubscriptions_.clear();
    // The status argument is unused because `statusMenuRows()` reads the updater's current status
    // itself.
    menuSubscriptions_.push_back(services_.updater->statusObservable().subscribe(
        [weak = weak_from_this()](const AppUpdater::Status&) {
            if (auto self = weak.lock()) self->services_.shell.refreshStatusMenu();
        }));
}

void AppCoordinator::disableSystemFnShortcutOnce() {
    if (services_.preferences.disabledSystemFnShortcut()) return;
    // Our own domain: no system setting is touched, and the flag is set once the value reads
    // back as the do-nothing one.
    services_.fnUsageDomain.setValue(FnUsagePreference::key, FnUsagePreference::doNothing);
    // If the value does not read back, the flag stays unset and the next entry into background
    // mode tries again.
    if (FnUsagePreference::isSystemShortcutDisabled(services_.fnUsageDomain))
        services_.preferences.setDisabledSystemFnShortcut(true);
}

void AppCoordinator::showHome() {
    if (!isSetupComplete()) {
        showOnboarding();
        return;
    }
    if (homeViewModel_) {
        // The model is kept between openings, so it is refreshed rather than rebuilt.
        homeViewModel_->refresh();
    } else {
        homeViewModel_ = HomeViewModel::create(services_.preferences, postProcessingReadiness(), services_.mainLoop);
    }
    services_.shell.showHomeWindow(homeViewModel_);
}

void AppCoordinator::showOnboarding() {
    MURMURLINE_CHECK_SEQUENCE(sequence_);
    // Shortcuts stop before the controller does, so no key event can start a recording during the
    // switch to setup.
    stopShortcutMonitoring();
    dictationController().stop();
    // A first launch comes straight here without background mode, so the overlay may not exist yet
    // and there may be no status item to remove.
    ensureOverlay();
    services_.shell.hideOverlay();
    if (services_.shell.hasStatusItem()) services_.shell.removeStatusItem();
    menuSubscriptions_.clear();
    services_.shell.orderOutHomeWindow();
    mode_ = Mode::setup;
    // A model still held means a flow is in progress; its window comes back with its state instead
    // of starting over.
    if (onboardingViewModel_) {
        services_.shell.reshowSetupWindow();
        return;
    }
    onboardingViewModel_ = services_.makeOnboarding(postProcessingReadiness(), [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->completeOnboarding();
    });
    services_.shell.showSetupWindow(onboardingViewModel_);
}

void AppCoordinator::completeOnboarding() {
    // Must come first, because `isSetupComplete()` below reads this flag.
    services_.preferences.setCompletedOnboarding(true);
    // This runs inside the setup model's own button handler: the model and its window stay
    // alive until a later turn of the loop.
    services_.mainLoop.post([finished = std::move(onboardingViewModel_)] {});
    // The member must be empty before `showOnboarding()` can run below, or the finished flow would
    // be shown again instead of a new one.
    onboardingViewModel_.reset();
    services_.shell.closeSetupWindow();
    // A model that went missing meanwhile sends the user through a new flow before anything
    // of background operation starts (no updater, no warm-up that would download it).
    if (!isSetupComplete()) {
        showOnboarding();
        return;
    }
    enterBackgroundMode();
    showHome();
}

void AppCoordinator::showPrimaryWindow() {
    MURMURLINE_CHECK_SEQUENCE(sequence_);
    if (mode_ == Mode::terminated) return;
    // The mode is tested as well because a repeated setup leaves the completed flag and the models
    // in place: `isSetupComplete()` is then true while the setup window should still come forward.
    if (mode_ == Mode::setup || !isSetupComplete()) {
        showOnboarding();
        return;
    }
    showHome();
}

void AppCoordinator::stop() {
    MURMURLINE_CHECK_SEQUENCE(sequence_);
    stopShortcutMonitoring();
    dictationController().stop();
    ensureOverlay();
    services_.shell.closeOverlay();
    if (services_.shell.hasStatusItem()) services_.shell.removeStatusItem();
    menuSubscriptions_.clear();
    services_.shell.closeHomeWindow();
    if (onboardingViewModel_) {
        services_.mainLoop.post([finished = std::move(onboardingViewModel_)] {});
        onboardingViewModel_.reset();
        services_.shell.closeSetupWindow();
    }
    // From here on `showPrimaryWindow()` returns at once, so a late reopen request brings no
    // window back.
    mode_ = Mode::terminated;
}

void AppCoordinator::stopShortcutMonitoring() {
    // Dropped before the callers stop the controller, so the phase changes that causes no longer
    // reach the monitor.
    dictationPhaseSubscription_.reset();
    escapeCaptureFlag_.reset();
    services_.shortcutMonitor.stop();
}

void AppCoordinator::observeDictationPhaseForShortcuts() {
    dictationPhaseSubscription_.reset();
    escapeCaptureFlag_.reset();
    auto follow = [weak = weak_from_this()](const DictationController::Phase& phase) {
        auto self = weak.lock();
        if (!self) return;
        const bool capture = isContinuousRecording(phase);
        // An empty optional equals neither true nor false, so the first phase after a reset is
        // passed on even when it is false. After that only changes pass: idle to a held recording
        // makes no call, idle to a continuous one makes one.
        if (self->escapeCaptureFlag_ == capture) return;
        self->escapeCaptureFlag_ = capture;
        self->services_.shortcutMonitor.setEscapeCaptureEnabled(capture);
    };
    auto& phase = dictationController().phase;
    // Synchronous: the tap learns of a hands-free recording the moment it is published.
    dictationPhaseSubscription_ = phase.subscribe(follow);
    // Applies the phase already in force, as a recording may be running before the subscription; a
    // repeated value is dropped by the flag.
    follow(phase.value());
}

void AppCoordinator::handleShortcutEvent(const DictationShortcutEvent& event) {
    auto& controller = dictationController();
    switch (event.kind) {
        case DictationShortcutEvent::Kind::fn:
            if (event.transition.kind == FnKeyTransition::Kind::pressed)
                controller.handleFnPress(event.transition.timestamp);
            else
                controller.handleFnRelease(event.transition.timestamp);
            return;
        case DictationShortcutEvent::Kind::discardContinuousRecording:
            // The phase is checked again on arrival, so an event that comes after the continuous
            // recording has ended rejects nothing.
            if (isContinuousRecording(controller.phase.value())) controller.reject();
            return;
        case DictationShortcutEvent::Kind::fnChord:
            controller.handleFnChord();
            return;
    }
}

// The status menu

std::vector<StatusMenu::Row> AppCoordinator::statusMenuRows() {
    MURMURLINE_CHECK_SEQUENCE(sequence_);
    StatusMenu::Inputs inputs;
    inputs.versionDescription = AppUpdater::versionDescription();
    const auto& status = services_.updater->status();
    inputs.updateMenuTitle = AppUpdater::menuTitle(status);
    // The item is disabled while a check or an installation is under way and enabled in the other
    // states.
    inputs.updateItemEnabled = status.kind != AppUpdater::Status::Kind::installing &&
                               status.kind != AppUpdater::Status::Kind::checking;
    inputs.devices = AudioInputDeviceManager::availableDevices(services_.audioDevices);
    inputs.defaultDevice = AudioInputDeviceManager::defaultInputDevice(services_.audioDevices);
    inputs.storedDeviceId = services_.preferences.selectedInputDeviceUID();
    inputs.storedDeviceName = services_.preferences.selectedInputDeviceName();
    return StatusMenu::rows(inputs);
}

void AppCoordinator::choose(const StatusMenu::Row& row) {
    MURMURLINE_CHECK_SEQUENCE(sequence_);
    switch (row.action) {
        case StatusMenu::Action::none: return;
        case StatusMenu::Action::selectMicrophone: selectMicrophone(row); return;
        case StatusMenu::Action::startRecording: startRecordingFromMenu(); return;
        case StatusMenu::Action::checkForUpdates: services_.updater->checkForUpdates(&row); return;
        case StatusMenu::Action::runSetupAgain: showOnboarding(); return;
        case StatusMenu::Action::quit: quitApplication(); return;
    }
}

void AppCoordinator::selectMicrophone(const StatusMenu::Row& row) {
    const auto choice = StatusMenu::choiceFor(row);
    // Identifier and name are stored as a pair from one choice; the refresh comes after both, so
    // the menu is rebuilt from the new values.
    services_.preferences.setSelectedInputDeviceUID(choice.deviceId);
    services_.preferences.setSelectedInputDeviceName(choice.deviceName);
    services_.shell.refreshStatusMenu();
}

void AppCoordinator::quitApplication() {
    MURMURLINE_CHECK_SEQUENCE(sequence_);
    // Teardown is not done here: `stop()` runs from the application's `aboutToQuit` handler.
    services_.shell.quit();
}

void AppCoordinator::startRecordingFromMenu() {
    auto& controller = dictationController();
    // A leftover failure is cleared first, since only the idle phase lets a recording begin; in
    // any other phase the menu choice does nothing. The mode is continuous because a menu click
    // has no key release to end it.
    controller.clearFailureIfNeeded();
    if (controller.phase.value() == DictationController::Phase::idle())
        controller.beginRecording(DictationController::RecordingMode::continuous);
}

}  // namespace murmurline
