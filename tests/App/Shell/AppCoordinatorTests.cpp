/*
 * Drives an AppCoordinator through setup, background operation and termination, and checks what it
 * asks of its surroundings. The fixture supplies a fake shell, a fake key monitor and factories
 * that write to one shared log, so order across all of them can be compared as a single list. A
 * test first sets the preferences and the two on-disk flags, then creates and starts the
 * coordinator, and calls settle() wherever the outcome depends on queued work. Setup is finished
 * through the completion captured by the onboarding factory, and key events are played by calling
 * the handler the monitor was given.
 */
#include "App/Shell/AppCoordinator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Background/ControllerFixture.h"
#include "Support/FakePermissions.h"
#include "Support/PostProcessorHarness.h"
#include "System/FnUsagePreference.h"
#include "Support/FakeAudioDeviceList.h"
#include "Support/FakeInputLevelTap.h"
#include "Support/ScriptedUpdateDriver.h"

namespace murmurline {
namespace {

using CoordinatorMode = AppCoordinator::Mode;

// Every call the coordinator makes of the desktop, the key monitor and the updater, in order.
struct CallLog {
    std::vector<std::string> calls;
    void add(std::string call) { calls.push_back(std::move(call)); }
    bool contains(const std::string& call) const {
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    }
};

class RecordingShell final : public AppShell {
public:
    explicit RecordingShell(CallLog& log) : log_(log) {}

    // The flag changes along with the log entry, so that hasStatusItem() gives the coordinator an
    // answer that fits its earlier calls.
    void installStatusItem() override { log_.add("statusItem.install"), statusItem = true; }
    void removeStatusItem() override { log_.add("statusItem.remove"), statusItem = false; }
    bool hasStatusItem() const override { return statusItem; }
    // Counted apart from the log, so the exact call lists in the tests do not depend on how often
    // the menu is refreshed.
    void refreshStatusMenu() override { ++menuRefreshes; }
    void createOverlay(DictationController&) override { log_.add("overlay.create"); }
    void showOverlay() override { log_.add("overlay.show"); }
    void hideOverlay() override { log_.add("overlay.hide"); }
    void closeOverlay() override { log_.add("overlay.close"); }
    void showHomeWindow(const std::shared_ptr<HomeViewModel>& model) override {
        log_.add("home.show");
        home = model;
    }
    void orderOutHomeWindow() override { log_.add("home.orderOut"); }
    void closeHomeWindow() override { log_.add("home.close"); }
    void showSetupWindow(const std::shared_ptr<OnboardingViewModel>& model) override {
        log_.add("setup.show");
        setup = model;
        setupVisible = true;
    }
    void reshowSetupWindow() override {
        log_.add("setup.reshow");
        setupVisible = true;
    }
    // Tests also write this flag directly to play a user hiding the window, which the coordinator
    // is not told about.
    bool isSetupWindowVisible() const override { return setupVisible; }
    void closeSetupWindow() override {
        log_.add("setup.close");
        setup.reset();
        setupVisible = false;
    }
    // Records the request and nothing more: the coordinator keeps its mode until someone calls
    // stop().
    void quit() override { log_.add("quit"); }

    bool statusItem = false;
    bool setupVisible = false;
    int menuRefreshes = 0;
    // Shared ownership, and still set after closeHomeWindow(): it tells which model was shown
    // last, not whether the window is open.
    std::shared_ptr<HomeViewModel> home;
    // Weak on purpose: an owning pointer here would keep the setup model alive and hide when the
    // coordinator lets go of it.
    std::weak_ptr<OnboardingViewModel> setup;

private:
    CallLog& log_;
};

class RecordingShortcutMonitor final : public ShortcutMonitor {
public:
    explicit RecordingShortcutMonitor(CallLog& log) : log_(log) {}
    // Keeps the handler so a test can call it as if a key had been pressed. It is empty before
    // start() and again after stop().
    void start(Handler handler) override {
        log_.add("monitor.start");
        this->handler = std::move(handler);
    }
    void stop() override {
        log_.add("monitor.stop");
        handler = nullptr;
    }
    void resetFnKeyState() override { log_.add("monitor.reset"); }
    void setEscapeCaptureEnabled(bool enabled) override {
        log_.add(enabled ? "escape.on" : "escape.off");
    }
    Handler handler;

private:
    CallLog& log_;
};

// Adds the desktop, key monitor, updater and setup side to the controller, preferences and runtime
// that ControllerFixture provides. Member order matters: the log comes before the fakes that refer
// to it, and the coordinator comes last, so it is destroyed before everything it was given.
class CoordinatorTest : public ControllerFixture {
protected:
    CoordinatorTest() {
        // One input that is also the default. The menu test relies on this device being the last
        // of three entries in the microphone submenu.
        levelDevices.list = {FakeAudioDeviceList::input(1, "built-in", "Built-in")};
        levelDevices.defaultID = 1;
    }
    // Stops the coordinator and drains the queue while the members that queued work may use still
    // exist. A test that has already called stop() without dropping the coordinator gets a second
    // stop() here.
    ~CoordinatorTest() override {
        if (coordinator) coordinator->stop();
        settle();
    }

    // The on-disk answers are lambdas that read the flags when asked, so a test can make a model
    // vanish after start(). The readiness and controller factories return objects that already
    // exist; their log entries show when the coordinator asks for them, not when they are built.
    void makeCoordinator() {
        coordinator = AppCoordinator::create(
            {preferences, shell, monitor, updater, statistics, fnUsage, levelDevices, runtime.mainLoop,
             [this] { return speechOnDisk; }, [this] { return languageOnDisk; },
             [this] {
                 log.add("readiness.make");
                 return readiness;
             },
             [this](std::shared_ptr<PostProcessingReadiness>) {
                 log.add("controller.make");
                 return controller;
             },
             [this](std::shared_ptr<PostProcessingReadiness>, std::function<void()> completion) {
                 log.add("onboarding.make");
                 // Each new setup flow replaces the stored completion, so completeSetup() finishes
                 // the flow made last.
                 completeSetup = completion;
                 return onboardingModel();
             }});
    }
    std::shared_ptr<OnboardingViewModel> onboardingModel() {
        // The model shares its processor and readiness with the rest of the fixture. Its
        // completion callback looks up completeSetup when it fires and does nothing if no flow has
        // stored one.
        return OnboardingViewModel::create(
            {preferences, runner, *onboardingHarness.processor, readiness, systemPermissions, levelTap,
             levelDevices, runtime.mainLoop, runtime.clock, [] { return false; }, [] { return false; }, nullptr,
             nullptr},
            [this] { if (completeSetup) completeSetup(); });
    }
    // Call before start(). All three values are needed for background mode: the completed
    // preference with either model absent still leads to setup.
    void setupIsComplete() {
        preferences.setCompletedOnboarding(true);
        speechOnDisk = languageOnDisk = true;
    }
    // `from` is a log size taken earlier in the test. Clearing the log in between would put it
    // past the end.
    std::vector<std::string> callsSince(std::size_t from) const {
        return {log.calls.begin() + static_cast<std::ptrdiff_t>(from), log.calls.end()};
    }

    CallLog log;
    RecordingShell shell{log};
    RecordingShortcutMonitor monitor{log};
    ScriptedUpdateDriver driver;
    RecordingUpdateNotices notices;
    std::shared_ptr<AppUpdater> updater = AppUpdater::create(
        {driver, notices, runtime.clock, runtime.mainLoop, [] { return std::chrono::system_clock::now(); },
         [] {
             return BundleInfo{"1.4", "140", "https://updates.example.org/releases.xml",
                               "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=",
                               std::nullopt, std::nullopt};
         }});
    InMemoryDefaultsStore fnUsage;
    FakeAudioDeviceList levelDevices;
    FakeInputLevelTap levelTap;
    FakePermissions microphone;
    struct NoInputAccess final : InputAccess {
        bool isGranted() const override { return false; }
        void requestGrant() override {}
        std::string triggerKeyLabel() const override { return "Right Ctrl"; }
        std::string grantCommands() const override { return "sudo udevadm trigger\n"; }
    } inputAccess;
    struct NoSettings final : DesktopSettings {
        bool open(Place) override { return false; }
    } desktopSettings;
    SystemPermissions systemPermissions{microphone, inputAccess, desktopSettings};
    PostProcessorHarness onboardingHarness;
    ManualExecutor unloads;
    // The one instance that the readiness factory hands out and that onboardingModel() uses, so
    // setup and background operation look at the same state.
    std::shared_ptr<PostProcessingReadiness> readiness = PostProcessingReadiness::create(
        *onboardingHarness.processor, PostProcessingModel::qwen3_0_6b, runtime.mainLoop, unloads);
    bool speechOnDisk = false;
    bool languageOnDisk = false;
    std::function<void()> completeSetup;
    std::shared_ptr<AppCoordinator> coordinator;
};

TEST_F(CoordinatorTest, AFirstLaunchShowsSetupWithoutTrayOrKeyWatch) {
    const struct {
        const char* name;
        bool completed, speech, language;
    } cases[] = {
        {"nothing yet", false, false, false},
        {"completed but the language model emptied", true, true, false},
        {"completed but the speech model missing", true, false, true},
    };
    for (const auto& c : cases) {
        // The cases share one fixture, so entries of the previous case would otherwise satisfy or
        // break the checks below.
        log.calls.clear();
        preferences.setCompletedOnboarding(c.completed);
        speechOnDisk = c.speech;
        languageOnDisk = c.language;
        makeCoordinator();
        coordinator->start();
        EXPECT_EQ(coordinator->mode(), CoordinatorMode::setup) << c.name;
        EXPECT_TRUE(log.contains("setup.show")) << c.name;
        EXPECT_FALSE(log.contains("statusItem.install")) << c.name;
        EXPECT_FALSE(log.contains("monitor.start")) << c.name;
        EXPECT_FALSE(log.contains("home.show")) << c.name;
        // The count is not reset between cases, so zero here also covers the cases before this
        // one.
        EXPECT_EQ(driver.starts, 0) << c.name;
        EXPECT_FALSE(fnUsage.contains(FnUsagePreference::key)) << c.name;
        EXPECT_EQ(shell.setup.lock()->step.value(), OnboardingViewModel::Step::output) << c.name;
        coordinator->stop();
        // Work queued by stop() runs while the coordinator still exists; only then is it dropped
        // for the next case.
        settle();
        coordinator.reset();
    }
}

TEST_F(CoordinatorTest, BackgroundModeTakesItsStepsInOrderAndAgainOnReentry) {
    setupIsComplete();
    makeCoordinator();
    coordinator->start();
    settle();
    // Readiness precedes the controller because the controller's factory receives it. Escape
    // capture is set to off before the monitor starts, and the home window comes last.
    const std::vector<std::string> expected{
        "statusItem.install", "readiness.make", "controller.make", "overlay.create", "overlay.show",
        "escape.off",         "monitor.start",  "home.show"};
    EXPECT_EQ(log.calls, expected);
    EXPECT_EQ(coordinator->mode(), CoordinatorMode::background);
    // The driver keeps its own count and writes nothing to the log, which is why the updater is
    // absent from the list above.
    EXPECT_EQ(driver.starts, 1) << "the updater starts between the overlay and the key watch";
    EXPECT_TRUE(preferences.disabledSystemFnShortcut());
    EXPECT_TRUE(FnUsagePreference::isSystemShortcutDisabled(fnUsage));
    EXPECT_GE(engine.callCount("load"), 1) << "the speech model is warmed";

    // Run setup again, then finish it: every step runs again and the status item is reused.
    coordinator->showOnboarding();
    EXPECT_EQ(coordinator->mode(), CoordinatorMode::setup);
    EXPECT_FALSE(shell.statusItem);
    ASSERT_TRUE(completeSetup);
    // Taken after showOnboarding(), so the calls that leave background mode are not part of the
    // comparison.
    const auto before = log.calls.size();
    // With the key removed, a second write would show. The preference checked above stays set, and
    // that is what marks the change as already made.
    fnUsage.removeValue(FnUsagePreference::key);
    completeSetup();
    settle();
    // Of the first eight calls, readiness.make, controller.make and overlay.create are missing:
    // those objects are kept across setup. The other five repeat, after setup.close.
    EXPECT_EQ(callsSince(before), (std::vector<std::string>{"setup.close", "statusItem.install", "overlay.show",
                                                            "escape.off", "monitor.start", "home.show"}));
    EXPECT_FALSE(fnUsage.contains(FnUsagePreference::key)) << "the one-time change is not made again";
    EXPECT_EQ(driver.starts, 1) << "started once";
}

TEST_F(CoordinatorTest, KeyEventsReachTheControllerAndEscapeOnlyDiscardsHandsFree) {
    setupIsComplete();
    makeCoordinator();
    coordinator->start();
    settle();
    ASSERT_TRUE(monitor.handler);

    controller->beginRecording(DictationController::RecordingMode::pushToTalk);
    settle();
    log.calls.clear();
    monitor.handler(DictationShortcutEvent::discardContinuousRecording());
    EXPECT_EQ(controller->phase->kind, DictationController::Phase::Kind::recording)
        << "Escape during push-to-talk does nothing";
    // Back to idle, so that the next beginRecording() starts a new recording in the other mode.
    controller->reject();
    settle();

    controller->beginRecording(DictationController::RecordingMode::continuous);
    // There is no settle() before this check, so the entry must be written before beginRecording()
    // returns.
    EXPECT_EQ(log.calls, (std::vector<std::string>{"escape.on"})) << "synchronous with the phase";
    controller->beginRecording(DictationController::RecordingMode::continuous);
    EXPECT_EQ(log.calls, (std::vector<std::string>{"escape.on"})) << "only changes pass";
    monitor.handler(DictationShortcutEvent::discardContinuousRecording());
    settle();
    EXPECT_EQ(controller->phase.value(), DictationController::Phase::idle());
    EXPECT_EQ(log.calls.back(), "escape.off");

    // Invoked the way the controller would report it; the coordinator must have connected it to
    // the monitor's reset.
    controller->onFnHoldLost();
    EXPECT_EQ(log.calls.back(), "monitor.reset");
}

TEST_F(CoordinatorTest, ReopenFollowsTheModeNotTheWindowsVisibility) {
    const struct {
        const char* name;
        bool complete;
        bool setupHidden;
        bool runSetupAgain;
        const char* shown;
        CoordinatorMode mode;
    } cases[] = {
        {"setup visible", false, false, false, "setup.reshow", CoordinatorMode::setup},
        {"setup hidden, incomplete", false, true, false, "setup.reshow", CoordinatorMode::setup},
        {"setup run again and hidden, complete", true, true, true, "setup.reshow", CoordinatorMode::setup},
        {"background", true, false, false, "home.show", CoordinatorMode::background},
    };
    for (const auto& c : cases) {
        preferences.setCompletedOnboarding(c.complete);
        speechOnDisk = languageOnDisk = c.complete;
        log.calls.clear();
        makeCoordinator();
        coordinator->start();
        // Leaves background mode although the preference and both models are in place. Reopening
        // must then return to setup, not to the home window.
        if (c.runSetupAgain) coordinator->showOnboarding();
        if (c.setupHidden) shell.setupVisible = false;
        // start() has already logged a window of its own, home.show in the background case.
        // Without this second clear the checks would pass even if showPrimaryWindow() did nothing.
        log.calls.clear();
        coordinator->showPrimaryWindow();
        EXPECT_TRUE(log.contains(c.shown)) << c.name;
        EXPECT_EQ(coordinator->mode(), c.mode) << c.name;
        if (c.mode == CoordinatorMode::setup) {
            EXPECT_FALSE(log.contains("home.show")) << c.name;
        }
        coordinator->stop();
        settle();
        coordinator.reset();
    }
}

TEST_F(CoordinatorTest, FinishingSetupWithAModelGoneStartsNothingOfBackgroundOperation) {
    makeCoordinator();
    coordinator->start();
    ASSERT_TRUE(completeSetup);
    log.calls.clear();
    // Changed after start(), so the coordinator must ask about the models again when setup
    // completes instead of relying on what it saw at launch.
    speechOnDisk = false;
    languageOnDisk = true;
    completeSetup();
    settle();
    // Completion is stored even though the mode stays setup; the models are judged separately from
    // the preference.
    EXPECT_TRUE(preferences.completedOnboarding());
    EXPECT_EQ(coordinator->mode(), CoordinatorMode::setup);
    EXPECT_TRUE(log.contains("setup.show")) << "a new flow";
    EXPECT_FALSE(log.contains("statusItem.install"));
    EXPECT_FALSE(log.contains("monitor.start"));
    EXPECT_EQ(driver.starts, 0);
    EXPECT_EQ(engine.callCount("load"), 0) << "no warm-up that would download the missing model";
}

TEST_F(CoordinatorTest, TheSetupModelOutlivesTheHandlerThatCompletesIt) {
    // The completed preference is left unset, so the coordinator opens setup even with both models
    // present.
    speechOnDisk = languageOnDisk = true;
    makeCoordinator();
    coordinator->start();
    // A copy of the weak pointer, because closing the setup window resets the shell's own and
    // would make it look expired too early.
    std::weak_ptr<OnboardingViewModel> model = shell.setup;
    ASSERT_FALSE(model.expired());
    model.lock()->step.set(OnboardingViewModel::Step::ready);
    // The ready page's button: the model's own handler completes the setup.
    model.lock()->next();
    // The temporary from lock() ended with the statement above, so some other owner must still
    // hold the model. Releasing it inside the completion could destroy the model while its next()
    // is still running.
    EXPECT_FALSE(model.expired()) << "alive until a later turn";
    EXPECT_EQ(coordinator->mode(), CoordinatorMode::background);
    settle();
    EXPECT_TRUE(model.expired());
}

TEST_F(CoordinatorTest, QuitDuringARecordingLeavesNoRecordingFile) {
    setupIsComplete();
    makeCoordinator();
    coordinator->start();
    settle();
    record(3200);
    ASSERT_FALSE(file.empty());
    coordinator->stop();
    // Checked without settle(): the file must be gone by the time stop() returns, since a quitting
    // process may run no later turn.
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(coordinator->mode(), CoordinatorMode::terminated);
    EXPECT_FALSE(shell.statusItem);
    EXPECT_TRUE(log.contains("overlay.close"));
    EXPECT_TRUE(log.contains("monitor.stop"));
}

TEST_F(CoordinatorTest, TheMenuStartsHandsFreeOnlyWhenIdleAndStoresTheMicrophoneChoice) {
    setupIsComplete();
    makeCoordinator();
    coordinator->start();
    settle();
    // Rows are fetched anew on each call, so the result reflects the current phase and
    // preferences. An action that is not in the menu gives a default row.
    auto rowFor = [&](StatusMenu::Action action) {
        for (const auto& row : coordinator->statusMenuRows())
            if (row.action == action) return row;
        return StatusMenu::Row{};
    };
    coordinator->choose(rowFor(StatusMenu::Action::startRecording));
    EXPECT_EQ(controller->phase.value(), DictationController::Phase::recording(DictationController::RecordingMode::continuous));
    // The same action during a recording leaves it running; it neither stops nor restarts it.
    coordinator->choose(rowFor(StatusMenu::Action::startRecording));
    EXPECT_EQ(controller->phase.value(), DictationController::Phase::recording(DictationController::RecordingMode::continuous));
    controller->reject();
    settle();

    const auto microphones = coordinator->statusMenuRows()[2].submenu;
    ASSERT_EQ(microphones.size(), 3u);
    coordinator->choose(microphones[2]);
    EXPECT_EQ(preferences.selectedInputDeviceUID(), "built-in");
    EXPECT_EQ(preferences.selectedInputDeviceName(), "Built-in");
    // The first entry clears the choice. The identifier and the name go together, so no name is
    // left behind for a device that is no longer selected.
    coordinator->choose(coordinator->statusMenuRows()[2].submenu.front());
    EXPECT_FALSE(preferences.selectedInputDeviceUID());
    EXPECT_FALSE(preferences.selectedInputDeviceName());

    coordinator->choose(rowFor(StatusMenu::Action::quit));
    EXPECT_EQ(log.calls.back(), "quit");
}

}  // namespace
}  // namespace murmurline
