#include "App/Shell/Application.h"

#include "App/Shell/AppCoordinator.h"
#include "App/Core/AppPreferences.h"
#include "App/Shell/DesktopShell.h"
#include "App/Shell/HomeWindow.h"
#include "App/Shell/StatusItem.h"
#include "App/Core/PostProcessingReadiness.h"
#include "App/Core/UsageStatistics.h"
#include "App/Core/VocalithIcon.h"
#include "Background/DictationController.h"
#include "Background/FnShortcutMonitor.h"
#include "Background/PillWindowController.h"
#include "Concurrency/SerialThread.h"
#include "Concurrency/SteadyClock.h"
#include "Concurrency/Strand.h"
#include "Concurrency/ThreadPool.h"
#include "Inference/Parakeet/ParakeetSpeechEngine.h"
#include "Inference/Qwen3/Qwen3LanguageModelRuntime.h"
#include "Onboarding/OnboardingViewModel.h"
#include "Onboarding/OnboardingWindow.h"
#include "Platform/Linux/CurlModelHubClient.h"
#include "Platform/Linux/DesktopEntrySettings.h"
#include "Platform/Linux/DesktopSession.h"
#include "Platform/Linux/UinputKeyEventPoster.h"
#include "Platform/Linux/WaylandWorkspace.h"
#include "Platform/Linux/EvdevKeyboardEventTap.h"
#include "Platform/Linux/HunspellSpellChecker.h"
#include "Platform/Linux/JournalSystemLog.h"
#include "Platform/Linux/JsonDefaultsStore.h"
#include "Platform/Linux/LinuxInputAccess.h"
#include "Platform/Linux/LinuxSoftwareUpdateDriver.h"
#include "Platform/Linux/LinuxTemporaryFolders.h"
#include "Platform/Linux/PulseAudioCaptureDevice.h"
#include "Platform/Linux/PulseAudioConnection.h"
#include "Platform/Linux/PulseAudioDeviceList.h"
#include "Platform/Linux/PulseAudioInputLevelTap.h"
#include "Platform/Linux/PulseAudioPermissions.h"
#include "Platform/Qt/QtMainExecutor.h"
#include "Platform/Qt/QtLocaleFormats.h"
#include "Platform/Qt/QtPasteboard.h"
#include "Platform/Qt/QtUpdateNotices.h"
#include "Platform/Qt/QtUpdateWindows.h"
#include "Platform/Linux/QuitSignals.h"
#include "Platform/Linux/SingleInstance.h"
#include "Platform/Linux/SndfileAudioFiles.h"
#include "Platform/Linux/SoxrResampler.h"
#include "Platform/Linux/UpdateInstaller.h"
#include "Platform/Linux/X11Display.h"
#include "Platform/Linux/X11KeyboardEventTap.h"
#include "Platform/Linux/X11OverlayWindowSystem.h"
#include "Platform/Linux/X11Workspace.h"
#include "Platform/Linux/XTestKeyEventPoster.h"
#include "Platform/Linux/XkbKeymap.h"
#include "Platform/KeyboardEventTap.h"
#include "System/BundleInfo.h"
#include "System/FnUsagePreference.h"
#include "Base/Logger.h"
#include "Base/RandomIdSource.h"
#include "System/SystemPermissions.h"
#include "System/VocalithLog.h"
#include "Transcription/ModelRunner.h"
#include "Transcription/ParakeetEngine.h"
#include "Transcription/SpellingDictionary.h"
#include "Transcription/TranscriptPostProcessor.h"

#include <QApplication>
#include <QProcess>
#include <QTimer>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <thread>

namespace murmurline {

namespace {

constexpr const char* usage = "Usage: murmurline [--help | --version]\n";
// Set for the release this program hands over to, so that two releases that each think the
// other newer cannot start each other for ever.
constexpr const char* handedOverVariable = "MURMURLINE_HANDED_OVER";
constexpr const char* noDisplayMessage =
    "murmurline: no desktop session found (neither DISPLAY nor WAYLAND_DISPLAY is set). "
    "Start it from a graphical session.\n";
constexpr const char* noXWaylandMessage =
    "murmurline: this Wayland session has no XWayland (DISPLAY is not set); the overlay, the "
    "clipboard and the windows need it. Enable XWayland in the compositor and start again.\n";

std::string triggerKeyName(const DefaultsStore& defaults) {
    const auto value = defaults.value(KeyboardEventTap::triggerKeyPreference);
    if (const auto* name = value ? std::get_if<std::string>(&*value) : nullptr) return *name;
    return {};
}

// Everything long-lived, in the order it is made; members go in reverse, so every service
// outlives what was built on it, and the worker threads, made last, end before all of them.
class Application {
public:
    Application(ApplicationOptions options, DesktopSession session, SingleInstance& instance)
        : session_(session),
          defaults_(JsonDefaultsStore::standardPath()),
          fnUsageDomain_(FnUsagePreference::domainFile(JsonDefaultsStore::standardPath())),
          preferences_(defaults_),
          mainLoop_(clock_),
          speechHub_(ParakeetSpeechEngine::defaultDataFolder()),
          speechEngine_(options.makeSpeechEngine ? options.makeSpeechEngine()
                                                 : std::make_unique<ParakeetSpeechEngine>(speechHub_, resampler_)),
          modelRunner_(*speechEngine_, mainLoop_, speechWorkers_, clock_),
          languageRuntime_(options.languageModelThreads, options.languageModelTokenPickers),
          postProcessor_(std::make_shared<TranscriptPostProcessor>(TranscriptPostProcessor::Services{
              languageRuntime_,
              [](const std::filesystem::path& base) { return std::make_unique<CurlModelHubClient>(base); },
              mainLoop_, loads_, inferenceLane_, clock_})),
          audio_(std::make_shared<PulseAudioConnection>()),
          captureDevices_(audio_),
          deviceList_(audio_),
          levelEngine_(audio_),
          microphonePermission_(audio_),
          workspace_(makeWorkspace(session)),
          keyPoster_(makeKeyPoster(session)),
          inputAccess_(session == DesktopSession::x11 && qtX11Display() != nullptr,
                       [this] { return triggerKeyName(defaults_); }),
          permissions_(microphonePermission_, inputAccess_, settings_),
          shortcutMonitor_(mainLoop_, VocalithLog::dictation(), tapFactories()),
          usageStatistics_(defaults_, &defaultsWrites_),
          updateDriver_(updateSettings(instance), mainLoop_, updateWindows_),
          updater_(AppUpdater::create({updateDriver_, updateNotices_, clock_, mainLoop_})),
          shell_(makeHomeWindowFactory(), makeSetupWindowFactory(), makeOverlayFactory()) {
        // The cleanup's spell checks ask hunspell on the main thread, as the design has it.
        SpellingDictionary::installShared(
            std::make_shared<SpellingDictionary>(std::make_shared<HunspellSpellChecker>(), mainLoop_));
        coordinator_ = AppCoordinator::create(coordinatorServices());
        shell_.setCoordinator(coordinator_);
    }

    // The worker threads, the last members, are joined right after this: what runs on them
    // is told to end at once.
    ~Application() { endModelWork(); }

    AppCoordinator& coordinator() { return *coordinator_; }

    // Ends every download and load in progress, and refuses new ones, so that the process
    // can end within moments. On the main thread once its loop no longer runs jobs.
    void endModelWork() {
        speechEngine_->shutDown();
        postProcessor_->shutDown();
    }

private:
    std::vector<FnShortcutMonitor::TapFactory> tapFactories() {
        // Read at every start, so that a changed "triggerKey" applies at the next one.
        std::vector<FnShortcutMonitor::TapFactory> taps;
        taps.push_back([this] { return std::make_unique<EvdevKeyboardEventTap>(triggerKeyName(defaults_)); });
        // On Wayland an X11 watch would hear only the keys typed into X11 windows.
        if (session_ == DesktopSession::x11 && qtX11Display())
            taps.push_back([this] { return std::make_unique<X11KeyboardEventTap>(clock_, triggerKeyName(defaults_)); });
        return taps;
    }

    // On X11 the window manager names the focused window's owner and XTest types into it; a
    // Wayland compositor does neither, so the paste goes through a virtual keyboard of our own
    // into whatever window has the focus.
    static std::unique_ptr<Workspace> makeWorkspace(DesktopSession session) {
        if (isWayland(session)) return std::make_unique<WaylandWorkspace>();
        return std::make_unique<X11Workspace>(qtX11Display());
    }
    static std::unique_ptr<KeyEventPoster> makeKeyPoster(DesktopSession session) {
        if (isWayland(session))
            return std::make_unique<UinputKeyEventPoster>(
                UinputKeyEventPoster::PasteKeysQuery{}, UinputKeyEventPoster::deviceNode,
                UinputKeyEventPoster::ioctlRequest, [] {
                    // XWayland holds the compositor's keymap as it is now; the configured
                    // layout is the guess without it.
                    constexpr std::uint32_t letterV = 0x76;
                    if (auto key = xkb::keyCodeTyping(qtX11Display(), letterV)) return key;
                    const auto layout = xkb::configuredLayout();
                    return layout ? xkb::keyCodeTyping(*layout, letterV) : std::nullopt;
                });
        return std::make_unique<XTestKeyEventPoster>(qtX11Display());
    }

    static LinuxSoftwareUpdateDriver::Settings updateSettings(SingleInstance& instance) {
        const BundleInfo bundle = BundleInfo::main();
        LinuxSoftwareUpdateDriver::Settings settings;
        settings.feedUrl = bundle.updateFeedUrl.value_or("");
        settings.publicKey = bundle.updatePublicKey.value_or("");
        settings.requiresSignedFeed = bundle.requiresSignedFeed.value_or(false);
        settings.verifiesBeforeExtraction = bundle.verifiesUpdateBeforeExtraction.value_or(false);
        settings.currentBuild = bundle.buildVersion.value_or("");
        settings.currentDisplayVersion = bundle.shortVersion.value_or("");
        settings.systemVersion = LinuxSoftwareUpdateDriver::currentSystemVersion();
        settings.versionsFolder = UpdateInstaller::standardVersionsFolder();
        settings.feedHistoryFile = UpdateInstaller::standardFeedHistoryFile();
        // The new program must find no one holding the single-instance socket, or it would
        // hand "reopen" to this one and end; and this one ends without asking its windows,
        // which may refuse to close.
        settings.relaunch = [&instance](const std::filesystem::path& program) {
            instance.release();
            if (QProcess::startDetached(QString::fromStdString(program.string()), {})) {
                QCoreApplication::exit(0);
                return true;
            }
            VocalithLog::dictation().error("The updated application could not be started; this version keeps running.");
            instance.claim();
            return false;
        };
        return settings;
    }

    DesktopShell::HomeWindowFactory makeHomeWindowFactory();
    DesktopShell::SetupWindowFactory makeSetupWindowFactory();

    DesktopShell::OverlayFactory makeOverlayFactory() {
        return [this](DictationController& controller) {
            auto* target = &controller;
            return std::make_unique<PillWindowController>(
                controller.phase, controller.audioLevel, controller.isMicrophoneLive,
                [weak = std::weak_ptr<DictationController>(controller.shared_from_this())] {
                    if (auto alive = weak.lock()) alive->beginAcceptance();
                },
                [target] { target->reject(); }, mainLoop_, clock_, overlayWindows_);
        };
    }

    std::shared_ptr<PostProcessingReadiness> makeReadiness() {
        return PostProcessingReadiness::create(*postProcessor_, PostProcessingModel::qwen3_0_6b, mainLoop_,
                                               background_);
    }

    std::shared_ptr<DictationController> makeDictationController(std::shared_ptr<PostProcessingReadiness> readiness) {
        return DictationController::create({
            preferences_, modelRunner_, postProcessor_, std::move(readiness), usageStatistics_,
            CaptureSession::Environment{
                &captureDevices_, &files_, &resampler_, &clock_, &background_,
                [](const std::string& label) { return std::make_unique<SerialThread>(label); },
                &RandomIdSource::makeUUIDString, &temporaryFolders_},
            microphonePermission_, pasteboard_, *workspace_, *keyPoster_, shortcutMonitor_, files_, resampler_,
            mainLoop_, background_, background_, clock_, ids_});
    }

    std::shared_ptr<OnboardingViewModel> makeOnboarding(std::shared_ptr<PostProcessingReadiness> readiness,
                                                        std::function<void()> completion) {
        return OnboardingViewModel::create(
            {preferences_, modelRunner_, *postProcessor_, std::move(readiness), permissions_, levelEngine_,
             deviceList_, mainLoop_, clock_, [this] { return isSpeechModelDownloaded(); },
             &isLanguageModelDownloaded,
             [this] {
                 const auto folder = speechEngine_->defaultModelFolder(SpeechRecognitionEngine::parakeetRepository);
                 auto damaged = ParakeetSpeechEngine::damagedFiles(folder);
                 // Without a whole record, nothing else counts as present any more either.
                 if (!damaged.empty() && damaged.front() != ParakeetSpeechEngine::completionRecordFileName)
                     damaged.insert(damaged.begin(), ParakeetSpeechEngine::completionRecordFileName);
                 return removeDamagedFiles(folder, damaged);
             },
             [] {
                 const auto folder = TranscriptPostProcessor::modelFolder(PostProcessingModel::qwen3_0_6b,
                                                                          TranscriptPostProcessor::modelCacheRoot());
                 return removeDamagedFiles(folder, Qwen3LanguageModelRuntime::damagedFiles(folder));
             }},
            std::move(completion));
    }

    // The presence tests that both the setup-complete test and the setup flow make.
    bool isSpeechModelDownloaded() const { return ParakeetEngine::isModelDownloaded(*speechEngine_); }
    static bool isLanguageModelDownloaded() {
        return TranscriptPostProcessor::isModelDownloaded(PostProcessingModel::qwen3_0_6b);
    }

    // Removes `damaged` from `folder` and says what was done, for the failure's line.
    static std::string removeDamagedFiles(const std::filesystem::path& folder, const std::vector<std::string>& damaged) {
        if (damaged.empty()) return "Its files on disk have their full sizes and were kept.";
        std::string names;
        for (const auto& name : damaged) {
            std::error_code error;
            std::filesystem::remove(folder / name, error);
            if (error)
                VocalithLog::dictation().error("The damaged model file " + (folder / name).string() +
                                               " could not be removed: " + error.message());
            if (!names.empty()) names += ", ";
            names += name;
        }
        VocalithLog::dictation().info("Removed the damaged model files " + names + " from " + folder.string());
        return "Damaged files were removed (" + names + "); Try Again downloads them again.";
    }

    AppCoordinator::Services coordinatorServices() {
        return {preferences_,
                shell_,
                shortcutMonitor_,
                updater_,
                usageStatistics_,
                fnUsageDomain_,
                deviceList_,
                mainLoop_,
                [this] { return isSpeechModelDownloaded(); },
                &isLanguageModelDownloaded,
                [this] { return makeReadiness(); },
                [this](std::shared_ptr<PostProcessingReadiness> readiness) {
                    return makeDictationController(std::move(readiness));
                },
                [this](std::shared_ptr<PostProcessingReadiness> readiness, std::function<void()> completion) {
                    return makeOnboarding(std::move(readiness), std::move(completion));
                }};
    }

    DesktopSession session_;
    JsonDefaultsStore defaults_;
    JsonDefaultsStore fnUsageDomain_;
    AppPreferences preferences_;
    SteadyClock clock_;
    QtMainExecutor mainLoop_;
    SndfileAudioFiles files_;
    LinuxTemporaryFolders temporaryFolders_;
    SoxrResampler resampler_;
    CurlModelHubClient speechHub_;
    std::unique_ptr<SpeechRecognitionEngine> speechEngine_;
    ModelRunner modelRunner_;
    Qwen3LanguageModelRuntime languageRuntime_;
    std::shared_ptr<TranscriptPostProcessor> postProcessor_;
    std::shared_ptr<PulseAudioConnection> audio_;
    PulseAudioCaptureDevice captureDevices_;
    PulseAudioDeviceList deviceList_;
    PulseAudioInputLevelTap levelEngine_;
    PulseAudioPermissions microphonePermission_;
    QtPasteboard pasteboard_;
    std::unique_ptr<Workspace> workspace_;
    std::unique_ptr<KeyEventPoster> keyPoster_;
    LinuxInputAccess inputAccess_;
    DesktopEntrySettings settings_;
    SystemPermissions permissions_;
    FnShortcutMonitor shortcutMonitor_;
    UsageStatistics usageStatistics_;
    X11OverlayWindowSystem overlayWindows_;
    QtUpdateWindows updateWindows_;
    QtUpdateNotices updateNotices_;
    LinuxSoftwareUpdateDriver updateDriver_;
    std::shared_ptr<AppUpdater> updater_;
    RandomIdSource ids_;
    DesktopShell shell_;
    std::shared_ptr<AppCoordinator> coordinator_;
    // The threads that run the services' jobs come last, so that they end first: by the time
    // any service above is destroyed, no job of it runs any more and none can start. The
    // services are given them before they exist, and keep them without touching them until
    // construction is over.
    ThreadPool background_{4};
    // The preference store's own strand, for the saves that must not hold up the main thread.
    Strand defaultsWrites_{background_};
    ThreadPool speechWorkers_{2};
    ThreadPool loads_{1};
    ThreadPool generations_{1};
    Strand inferenceLane_{generations_};
};

DesktopShell::HomeWindowFactory Application::makeHomeWindowFactory() {
    return [this](const std::shared_ptr<HomeViewModel>& model) -> std::unique_ptr<QWidget> {
        // Without a tray the window itself offers what the menu would, or the user could not
        // choose a microphone, run setup again or quit.
        std::optional<HomeWindow::TraylessActions> actions;
        if (!StatusItem::isTrayAvailable())
            actions = HomeWindow::TraylessActions{
                [this] { return coordinator_->statusMenuRows(); },
                [this](const StatusMenu::Row& row) { coordinator_->choose(row); }};
        return std::make_unique<HomeWindow>(model, usageStatistics_, updater_, mainLoop_, std::move(actions));
    };
}

DesktopShell::SetupWindowFactory Application::makeSetupWindowFactory() {
    return [this](const std::shared_ptr<OnboardingViewModel>& model) -> std::unique_ptr<QWidget> {
        auto window = std::make_unique<OnboardingWindow>(model, permissions_, mainLoop_);
        // On a desktop without a dock, closing the window is the only way out of setup.
        window->setCloseHandler([this] { coordinator_->quitApplication(); });
        return window;
    };
}

}  // namespace

int runApplication(int argc, char** argv, ApplicationOptions options) {
    const auto startedAt = std::chrono::system_clock::now();
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            std::fputs(usage, stdout);
            std::fputs("Push-to-talk dictation: hold the key, speak, release.\n", stdout);
            return 0;
        }
        if (argument == "--version") {
            std::printf("Vocalith %s\n", AppUpdater::versionDescription().c_str());
            return 0;
        }
        std::fprintf(stderr, "murmurline: unknown option %s\n", argv[i]);
        std::fputs(usage, stderr);
        return 2;
    }
    // An update installs beside the system's copy; the newest release runs. A program built
    // with an engine of its own (the tests' entry) is not the product and runs as it is.
    if (!options.makeSpeechEngine && !std::getenv(handedOverVariable)) {
        const BundleInfo bundle = BundleInfo::main();
        if (const auto newer = UpdateInstaller::newerInstalledProgram(UpdateInstaller::standardVersionsFolder(),
                                                                     bundle.buildVersion.value_or(""),
                                                                     bundle.updatePublicKey.value_or(""))) {
            setenv(handedOverVariable, "1", 1);
            ::execv(newer->c_str(), argv);
            unsetenv(handedOverVariable);
            std::fprintf(stderr, "murmurline: the updated version at %s could not be started; running this one\n",
                         newer->c_str());
        }
    }
    const DesktopSession session = currentDesktopSession();
    if (session == DesktopSession::none) {
        std::fputs(noDisplayMessage, stderr);
        return 1;
    }
    if (session == DesktopSession::waylandOnly) {
        std::fputs(noXWaylandMessage, stderr);
        return 1;
    }
    // On a Wayland session the application runs through XWayland, so that its overlay and
    // clipboard behave as on X11 (the compositor bridges the clipboard to Wayland clients).
    if (isWayland(session) && !std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "xcb", 1);

    QApplication qt(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Vocalith"));
    // Every window carries the mark; the desktop matches the windows to the menu's entry.
    QApplication::setWindowIcon(VocalithIcon::applicationIcon());
    QGuiApplication::setDesktopFileName(QString::fromLatin1(VocalithIcon::applicationId));
    LocaleFormats::setCurrent(std::make_shared<QtLocaleFormats>());
    QApplication::setQuitOnLastWindowClosed(false);
    Logger::installDestination(std::make_shared<JournalSystemLog>());

    // Times out clients of the instance socket that say nothing; outlives the instance.
    SteadyClock instanceClock;
    SingleInstance instance(instanceClock);
    std::error_code ignoredError;
    const SingleInstance::Role role = instance.claim();
    switch (role) {
        case SingleInstance::Role::secondary: return 0;
        case SingleInstance::Role::failed:
            VocalithLog::dictation().error("The single-instance socket could not be opened; a second launch "
                                           "will start a second application.");
            break;
        case SingleInstance::Role::primary:
            // Only the one running copy tidies, and only what attempts before it left.
            UpdateInstaller::tidyVersionsFolder(UpdateInstaller::standardVersionsFolder(),
                                                BundleInfo::main().updatePublicKey.value_or(""), startedAt,
                                                std::filesystem::read_symlink("/proc/self/exe", ignoredError));
            break;
    }

    // The one instance of this user: no recording of a running dictation can be among these.
    if (role == SingleInstance::Role::primary) MicrophoneRecorder::removeLeftoverRecordings(LinuxTemporaryFolders{});
    Application application(std::move(options), session, instance);
    QuitSignals quitSignals;
    QObject::connect(&quitSignals, &QuitSignals::quitRequested, &qt, [] { QCoreApplication::exit(0); });
    QObject::connect(&instance, &SingleInstance::reopenRequested, &qt,
                     [&] { application.coordinator().showPrimaryWindow(); });
    // A launch made while this one ends must find no one to hand its reopen to, and the
    // models' work must end before anything waits for it.
    QObject::connect(&qt, &QCoreApplication::aboutToQuit, &qt, [&] {
        instance.release();
        application.endModelWork();
        application.coordinator().stop();
    });
    QTimer::singleShot(0, &qt, [&] { application.coordinator().start(); });
    return QApplication::exec();
}

}  // namespace murmurline
