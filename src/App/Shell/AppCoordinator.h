#pragma once

#include "App/Core/AppPreferences.h"
#include "App/Shell/AppShell.h"
#include "App/Shell/HomeViewModel.h"
#include "App/Core/PostProcessingReadiness.h"
#include "App/Shell/StatusMenu.h"
#include "App/Core/UsageStatistics.h"
#include "Background/DictationController.h"
#include "Background/ShortcutMonitor.h"
#include "Concurrency/Executor.h"
#include "Concurrency/SequenceChecker.h"
#include "Concurrency/Subscription.h"
#include "Onboarding/OnboardingViewModel.h"
#include "Platform/AudioDeviceList.h"
#include "Platform/DefaultsStore.h"
#include "System/AppUpdater.h"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace murmurline {

// The owner of everything long-lived: decides between the first-run setup and background
// operation and switches between them, forwards the trigger key to the dictation controller,
// carries out the status menu's actions and shuts down in order. A main-thread object;
// create it with `create`, since the callbacks it hands out hold it weakly.
class AppCoordinator final : public std::enable_shared_from_this<AppCoordinator> {
public:
    // Decided by what the coordinator did last, never by which window happens to be visible.
    enum class Mode { launching, setup, background, terminated };

    struct Services {
        AppPreferences& preferences;
        AppShell& shell;
        ShortcutMonitor& shortcutMonitor;
        std::shared_ptr<AppUpdater> updater;
        UsageStatistics& usageStatistics;
        // Our own domain of the system's Fn-key usage, which Linux does not have.
        DefaultsStore& fnUsageDomain;
        AudioDeviceList& audioDevices;
        Executor& mainLoop;
        std::function<bool()> isSpeechModelDownloaded;
        std::function<bool()> isLanguageModelDownloaded;
        std::function<std::shared_ptr<PostProcessingReadiness>()> makeReadiness;
        std::function<std::shared_ptr<DictationController>(std::shared_ptr<PostProcessingReadiness>)>
            makeDictationController;
        std::function<std::shared_ptr<OnboardingViewModel>(std::shared_ptr<PostProcessingReadiness>,
                                                           std::function<void()> completion)>
            makeOnboarding;
    };

    static std::shared_ptr<AppCoordinator> create(Services services);
    AppCoordinator(const AppCoordinator&) = delete;
    AppCoordinator& operator=(const AppCoordinator&) = delete;

    void start();
    // The application was opened again (a second launch, a click on the tray icon).
    void showPrimaryWindow();
    // "Run Setup Again…", and whenever setup is found incomplete.
    void showOnboarding();
    void stop();

    // The status menu as it reads now, and what choosing one of its rows does.
    std::vector<StatusMenu::Row> statusMenuRows();
    void choose(const StatusMenu::Row& row);
    // "Quit Vocalith", and the setup window's close button: the application's orderly end.
    void quitApplication();

    Mode mode() const { return mode_; }
    bool isSetupComplete() const;

    // The lazily made members: created at first use, then kept for the life of the process.
    const std::shared_ptr<PostProcessingReadiness>& postProcessingReadiness();
    DictationController& dictationController();

private:
    explicit AppCoordinator(Services services);

    void enterBackgroundMode();
    void disableSystemFnShortcutOnce();
    void showHome();
    void completeOnboarding();
    void stopShortcutMonitoring();
    void observeDictationPhaseForShortcuts();
    void handleShortcutEvent(const DictationShortcutEvent& event);
    void ensureOverlay();
    void startRecordingFromMenu();
    void selectMicrophone(const StatusMenu::Row& row);

    Services services_;
    Mode mode_ = Mode::launching;
    std::shared_ptr<PostProcessingReadiness> readiness_;
    std::shared_ptr<DictationController> dictationController_;
    bool overlayCreated_ = false;
    std::shared_ptr<OnboardingViewModel> onboardingViewModel_;
    bool hasSetupWindow_ = false;
    std::shared_ptr<HomeViewModel> homeViewModel_;
    Subscription dictationPhaseSubscription_;
    std::optional<bool> escapeCaptureFlag_;
    std::vector<Subscription> menuSubscriptions_;
    MURMURLINE_SEQUENCE_CHECKER(sequence_);
};

}  // namespace murmurline
