#include "Onboarding/OnboardingViewModel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "Support/OffSequenceCalls.h"
#include "Support/OnboardingFixture.h"

namespace murmurline {
namespace {

using Step = OnboardingViewModel::Step;
using DownloadState = OnboardingViewModel::DownloadState;
using Status = Permissions::AuthorizationStatus;
using Op = ScriptedSpeechEngine::Operation;

struct EngineFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

AudioPCMBuffer levelBuffer(float sample) {
    AudioPCMBuffer result({AudioFormat::CommonFormat::pcmFloat32, 48000, 1, false}, 1024);
    std::fill_n(result.floatChannelData(0).begin(), 1024, sample);
    result.setFrameLength(1024);
    return result;
}

class OnboardingTest : public ::testing::Test, public OnboardingFixture {};

TEST_F(OnboardingTest, RowsAndStateAtConstructionFollowWhatIsOnDisk) {
    const struct {
        const char* name;
        bool speech, language;
        DownloadState state;
        const char* speechStatus;
        const char* languageStatus;
    } cases[] = {
        {"neither", false, false, DownloadState::idle(), "Waiting to download", "Waiting to download"},
        {"speech only", true, false, DownloadState::idle(), "Ready", "Waiting to download"},
        {"both", true, true, DownloadState::ready(), "Ready", "Ready"},
    };
    for (const auto& c : cases) {
        engine.setModelComplete(c.speech);
        std::filesystem::remove_all(h.modelFolder());
        if (c.language) h.placeModelOnDisk();
        auto model = make();
        EXPECT_EQ(model->step.value(), Step::output) << c.name;
        EXPECT_EQ(model->downloadState.value(), c.state) << c.name;
        EXPECT_EQ(model->transcriptionStatus.value(), c.speechStatus) << c.name;
        EXPECT_EQ(model->transcriptionProgress.value(), c.speech ? 1.0 : 0.0) << c.name;
        EXPECT_EQ(model->postProcessingStatus.value(), c.languageStatus) << c.name;
        EXPECT_EQ(model->postProcessingProgress.value(), c.language ? 1.0 : 0.0) << c.name;
        EXPECT_FALSE(model->isPolling()) << c.name;
        EXPECT_TRUE(engine.calls().empty()) << c.name;
    }
}

TEST_F(OnboardingTest, ADownloadRunPreparesBothModelsInParallelAndEndsReady) {
    h.placeModelOnDisk();  // the language model's files; the speech model must be fetched
    SpeechRecognitionEngine::Progress half;
    half.fractionCompleted = 0.5;
    half.phase = SpeechRecognitionEngine::Progress::Phase::downloading;
    half.totalFiles = 2;
    half.completedFiles = 1;
    engine.downloadProgress = {half};
    auto model = make();
    std::vector<double> speechProgress;
    auto follow = model->transcriptionProgress.subscribe([&](const double& p) { speechProgress.push_back(p); });

    model->next();
    EXPECT_EQ(model->step.value(), Step::download);
    EXPECT_EQ(model->downloadState.value(), DownloadState::downloading());
    EXPECT_EQ(model->transcriptionStatus.value(), "Starting download…");
    EXPECT_EQ(model->transcriptionProgress.value(), 0.0);
    EXPECT_EQ(model->postProcessingStatus.value(), "Preparing…");
    EXPECT_EQ(model->postProcessingProgress.value(), 1.0);
    // Downloading: going back is refused, and so is a second run.
    model->back();
    model->retryDownloads();
    EXPECT_EQ(model->step.value(), Step::download);

    settle();
    EXPECT_EQ(model->downloadState.value(), DownloadState::ready());
    EXPECT_EQ(model->transcriptionStatus.value(), "Ready");
    EXPECT_EQ(model->transcriptionProgress.value(), 1.0);
    EXPECT_EQ(model->postProcessingStatus.value(), "Ready");
    EXPECT_EQ(engine.callCount("download"), 1);
    EXPECT_EQ(h.runtime.loads().size(), 1u);
    EXPECT_TRUE(std::is_sorted(speechProgress.begin(), speechProgress.end()));
    model->next();
    EXPECT_EQ(model->step.value(), Step::microphone);
}

TEST_F(OnboardingTest, AFailureNamesItsModelAndAFreshRunRecovers) {
    h.placeModelOnDisk();
    engine.failNext(Op::download, std::make_exception_ptr(EngineFailure("The disk is full.")));
    auto model = make();
    model->next();
    settle();
    ASSERT_EQ(model->downloadState->kind, DownloadState::Kind::failed);
    EXPECT_EQ(model->downloadState->message, "Speech recognition: The disk is full.");
    EXPECT_EQ(model->transcriptionStatus.value(), "Download failed");
    EXPECT_EQ(model->postProcessingStatus.value(), "Ready");

    // Back to the first page and on again starts a new run, which succeeds.
    model->back();
    EXPECT_EQ(model->step.value(), Step::output);
    model->next();
    settle();
    EXPECT_EQ(model->downloadState.value(), DownloadState::ready());
}

TEST_F(OnboardingTest, BothFailingGiveTheSpeechLineThenTheCleanupLine) {
    engine.failNext(Op::download, std::make_exception_ptr(EngineFailure("Offline.")));
    h.runtime.scriptLoad({{}, std::make_exception_ptr(EngineFailure("Bad weights.")), nullptr, false});
    h.placeModelOnDisk();
    auto model = make();
    model->next();
    settle();
    ASSERT_EQ(model->downloadState->kind, DownloadState::Kind::failed);
    const std::string& message = model->downloadState->message;
    EXPECT_EQ(message.substr(0, 29), "Speech recognition: Offline.\n");
    EXPECT_EQ(message.find("Text cleanup: "), 29u);
    EXPECT_NE(message.find("Bad weights."), std::string::npos);
    EXPECT_NE(message.back(), '\n');
    EXPECT_EQ(model->transcriptionStatus.value(), "Download failed");
    EXPECT_EQ(model->postProcessingStatus.value(), "Download failed");
}

TEST_F(OnboardingTest, AModelOnDiskThatDoesNotLoadIsRemovedAndFetchedAgain) {
    bothOnDisk();
    engine.failNext(Op::load, std::make_exception_ptr(EngineFailure("Truncated weights.")));
    auto model = make();
    ASSERT_EQ(model->downloadState.value(), DownloadState::ready());
    model->next();
    EXPECT_EQ(model->downloadState.value(), DownloadState::downloading());
    settle();
    ASSERT_EQ(model->downloadState->kind, DownloadState::Kind::failed);
    EXPECT_EQ(speechRemovals, 1);
    EXPECT_EQ(languageRemovals, 0);
    // The line says what became of the files.
    EXPECT_EQ(model->downloadState->message,
              "Speech recognition: Truncated weights. The damaged speech files were removed.");
    model->next();
    EXPECT_EQ(model->step.value(), Step::download) << "a damaged model is no download that is ready";

    const int downloadsBefore = engine.callCount("download");
    model->retryDownloads();
    settle();
    EXPECT_EQ(model->downloadState.value(), DownloadState::ready());
    EXPECT_GT(engine.callCount("download"), downloadsBefore) << "the removed model is downloaded again";
}

TEST_F(OnboardingTest, AFinishedRunMeansBothModelsOnDiskNotOnlyLoaded) {
    bothOnDisk();
    auto model = make();
    model->retryDownloads();
    settle();
    ASSERT_EQ(model->downloadState.value(), DownloadState::ready());

    // The speech model stays loaded in memory while its files are removed.
    engine.setModelComplete(false);
    const int downloadsBefore = engine.callCount("download");
    model->retryDownloads();
    settle();
    EXPECT_GT(engine.callCount("download"), downloadsBefore) << "the loaded model's files are fetched again";
    EXPECT_EQ(model->downloadState.value(), DownloadState::ready());
    EXPECT_TRUE(ParakeetEngine::isModelDownloaded(engine));

    // Files that cannot be had again make the run fail, never end it as complete.
    engine.setModelComplete(false);
    engine.failNext(Op::download, std::make_exception_ptr(EngineFailure("Offline.")));
    model->retryDownloads();
    settle();
    ASSERT_EQ(model->downloadState->kind, DownloadState::Kind::failed);
    EXPECT_EQ(model->downloadState->message.rfind("Speech recognition: ", 0), 0u) << model->downloadState->message;
}

TEST_F(OnboardingTest, TheLanguageModelIsUnloadedThroughReadinessWhenPolishingIsOff) {
    bothOnDisk();
    store.setValue(AppPreferences::postProcessingEnabledKey, true);
    auto model = make();
    model->setPostProcessingEnabled(false);
    EXPECT_FALSE(preferences.postProcessingEnabled());
    model->next();
    settle();
    ASSERT_EQ(model->downloadState.value(), DownloadState::ready());
    EXPECT_EQ(readiness->state(), PostProcessingReadiness::State::notPrepared());

    // Turning polishing on later loads through the tracker, which knows the model is gone.
    const auto loadsBefore = h.runtime.loads().size();
    spawn(h.loop, readiness->prepare());
    settle();
    EXPECT_EQ(h.runtime.loads().size(), loadsBefore + 1);
    EXPECT_EQ(readiness->state(), PostProcessingReadiness::State::ready());

    // The same choice again writes nothing and unloads nothing.
    store.removeValue(AppPreferences::postProcessingEnabledKey);
    model->setPostProcessingEnabled(false);
    EXPECT_FALSE(store.contains(AppPreferences::postProcessingEnabledKey));
    settle();
    EXPECT_EQ(readiness->state(), PostProcessingReadiness::State::ready());
}

TEST_F(OnboardingTest, StepsNeedTheirGrantsAndTheLastOneCompletes) {
    bothOnDisk();
    permissionsSource.status = Status::denied;
    auto model = make();
    std::vector<OnboardingViewModel::NavigationDirection> seenWithStep;
    auto follow = model->step.subscribe([&](const Step&) { seenWithStep.push_back(model->navigationDirection); });

    model->back();
    EXPECT_EQ(model->step.value(), Step::output);
    walkTo(*model, Step::microphone);
    model->next();
    EXPECT_EQ(model->step.value(), Step::microphone) << "no microphone grant";
    permissionsSource.status = Status::authorized;
    h.clock.advance(OnboardingViewModel::permissionPollInterval);
    settle();
    EXPECT_TRUE(model->microphoneGranted.value()) << "polling sees the grant";
    model->next();
    EXPECT_EQ(model->step.value(), Step::accessibility);
    model->next();
    EXPECT_EQ(model->step.value(), Step::accessibility) << "no input access";
    model->back();
    EXPECT_EQ(seenWithStep.back(), OnboardingViewModel::NavigationDirection::backward);
    model->next();
    EXPECT_EQ(seenWithStep.back(), OnboardingViewModel::NavigationDirection::forward);
    input.granted = true;
    model->applicationDidBecomeActive();
    settle();
    model->next();
    settle();
    EXPECT_EQ(model->step.value(), Step::ready);
    EXPECT_FALSE(model->isPolling());

    model->next();
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(model->step.value(), Step::ready);
}

TEST_F(OnboardingTest, MicrophoneRequestAnsweredOnAnotherThreadResumesOnTheMainLoop) {
    bothOnDisk();
    permissionsSource.status = Status::notDetermined;
    auto model = make();
    walkTo(*model, Step::microphone);
    model->requestMicrophone();
    h.loop.runUntilIdle();
    ASSERT_TRUE(permissionsSource.pending);
    std::thread([&] {
        permissionsSource.status = Status::authorized;
        permissionsSource.pending(true);
    }).join();
    EXPECT_FALSE(model->microphoneGranted.value()) << "nothing changes off the main loop";
    h.loop.runUntilIdle();
    EXPECT_TRUE(model->microphoneGranted.value());
    EXPECT_TRUE(model->isMicrophoneTestRunning());
    EXPECT_TRUE(model->isPolling());

    levelTap.deliver(levelBuffer(1.0f));
    h.loop.runUntilIdle();
    EXPECT_EQ(model->microphoneLevel.value(), 1.0);

    // Leaving the page stops the test; a level delivered just afterwards changes nothing.
    auto tap = levelTap.tap;
    model->next();
    EXPECT_FALSE(model->isMicrophoneTestRunning());
    EXPECT_EQ(model->microphoneLevel.value(), 0.0);
    if (tap) tap(levelBuffer(1.0f));
    h.loop.runUntilIdle();
    EXPECT_EQ(model->microphoneLevel.value(), 0.0);
}

TEST_F(OnboardingTest, ADeclinedOrDeniedMicrophoneOpensTheSettingsOrExplainsWhereThereAreNone) {
    bothOnDisk();
    const struct {
        const char* name;
        Status status;
        bool answer;
        bool canOpen;
        bool opened;
        bool helpShown;
    } cases[] = {
        {"denied", Status::denied, false, true, true, false},
        {"declined at the prompt", Status::notDetermined, false, true, true, false},
        {"denied, no settings to open", Status::denied, false, false, true, true},
        {"the sound server refuses: no settings page fixes that", Status::restricted, false, true, false, false},
        {"granted", Status::notDetermined, true, true, false, false},
    };
    for (const auto& c : cases) {
        permissionsSource.status = c.status;
        settings.canOpen = c.canOpen;
        settings.opened.clear();
        auto model = make();
        walkTo(*model, Step::microphone);
        model->requestMicrophone();
        h.loop.runUntilIdle();
        if (permissionsSource.pending) {
            permissionsSource.status = c.answer ? Status::authorized : Status::denied;
            std::exchange(permissionsSource.pending, nullptr)(c.answer);
        }
        h.loop.runUntilIdle();
        EXPECT_EQ(!settings.opened.empty(), c.opened) << c.name;
        if (c.opened) {
            EXPECT_EQ(settings.opened.front(), DesktopSettings::Place::microphonePrivacy) << c.name;
        }
        EXPECT_EQ(model->showMicrophoneSettingsHelp.value(), c.helpShown) << c.name;
        EXPECT_EQ(model->microphoneGranted.value(), c.answer) << c.name;
        EXPECT_TRUE(model->isPolling()) << c.name;
    }
}

TEST_F(OnboardingTest, PollingRunsEveryIntervalUntilThePageIsLeft) {
    bothOnDisk();
    auto model = make();
    walkTo(*model, Step::microphone);
    ASSERT_TRUE(model->isPolling());
    const int before = permissionsSource.queries;
    h.clock.advance(OnboardingViewModel::permissionPollInterval - std::chrono::nanoseconds(1));
    settle();
    EXPECT_EQ(permissionsSource.queries, before);
    h.clock.advance(std::chrono::nanoseconds(1));
    settle();
    EXPECT_EQ(permissionsSource.queries, before + 1);

    model->back();
    settle();
    EXPECT_FALSE(model->isPolling());
    const int afterLeaving = permissionsSource.queries;
    h.clock.advance(std::chrono::seconds(5));
    settle();
    EXPECT_EQ(permissionsSource.queries, afterLeaving);
}

TEST_F(OnboardingTest, AccessibilityPromptsOnceThenShowsTroubleshootingUntilGranted) {
    bothOnDisk();
    auto model = make();
    walkTo(*model, Step::accessibility);
    model->requestAccessibility();
    EXPECT_EQ(input.prompts, 1);
    EXPECT_TRUE(model->accessibilityRequestStarted.value());
    EXPECT_FALSE(model->showAccessibilityTroubleshooting.value());
    model->requestAccessibility();
    EXPECT_EQ(input.prompts, 1);
    EXPECT_TRUE(model->showAccessibilityTroubleshooting.value());

    input.granted = true;
    h.clock.advance(OnboardingViewModel::permissionPollInterval);
    settle();
    EXPECT_TRUE(model->accessibilityGranted.value());
    EXPECT_FALSE(model->showAccessibilityTroubleshooting.value());
    model->requestAccessibility();
    EXPECT_EQ(input.prompts, 1) << "already trusted: only a refresh";
}

// The language model's preparation calls its whole first phase a download; for a model found
// on disk that phase is the load, and the row says so.
TEST_F(OnboardingTest, TheCleanupRowSaysDownloadingOnlyWhenTheModelWasNotOnDisk) {
    const struct {
        bool onDisk;
        bool downloadingShown;
    } cases[] = {{true, false}, {false, true}};
    for (const auto& c : cases) {
        OnboardingFixture f;
        f.engine.setModelComplete(true);
        if (c.onDisk) f.h.placeModelOnDisk();
        f.h.runtime.scriptLoad({{0.3, 0.95}, nullptr, nullptr, false});
        auto model = f.make();
        std::vector<std::string> shown;
        auto follow = model->postProcessingStatus.subscribe(
            [&](const std::string& text) { shown.push_back(text); });
        model->next();
        f.settle();
        ASSERT_EQ(model->downloadState->kind, DownloadState::Kind::ready) << c.onDisk;
        const bool downloading = std::find(shown.begin(), shown.end(), "Downloading…") != shown.end();
        EXPECT_EQ(downloading, c.downloadingShown) << "on disk: " << c.onDisk;
        if (c.onDisk) {
            EXPECT_NE(std::find(shown.begin(), shown.end(), "Finishing setup…"), shown.end());
        }
    }
}

// Each row keeps the byte counts its download reports, for the page's sizes; a new run starts
// without them.
TEST_F(OnboardingTest, RowsCarryTheByteCountsTheirDownloadsReport) {
    using Phase = SpeechRecognitionEngine::Progress::Phase;
    using Bytes = OnboardingViewModel::ByteCounts;
    engine.downloadProgress = {{0.2, Phase::downloading, 0, 2, "", 120'000'000, 612'000'000}};
    h.runtime.scriptLoad(
        {{LanguageModelRuntime::LoadProgress(0.25, ModelHubClient::Progress{50'000'000, 200'000'000, 1, 4}),
          LanguageModelRuntime::LoadProgress(0.95)},
         nullptr,
         nullptr,
         false});
    auto model = make();
    std::vector<std::optional<Bytes>> speech, cleanup;
    std::vector<std::string> cleanupStatus;
    auto followSpeech = model->transcriptionBytes.subscribe([&](const auto& bytes) { speech.push_back(bytes); });
    auto followCleanup = model->postProcessingBytes.subscribe([&](const auto& bytes) { cleanup.push_back(bytes); });
    auto followStatus = model->postProcessingStatus.subscribe(
        [&](const std::string& text) { cleanupStatus.push_back(text); });
    model->next();
    settle();
    ASSERT_EQ(model->downloadState->kind, DownloadState::Kind::ready);
    EXPECT_NE(std::find(speech.begin(), speech.end(), std::optional(Bytes{120'000'000, 612'000'000})),
              speech.end());
    EXPECT_NE(std::find(cleanup.begin(), cleanup.end(), std::optional(Bytes{50'000'000, 200'000'000})),
              cleanup.end());
    EXPECT_NE(std::find(cleanupStatus.begin(), cleanupStatus.end(), "Downloading…"), cleanupStatus.end())
        << "bytes still to fetch are a download";

    model->retryDownloads();
    EXPECT_EQ(model->transcriptionBytes.value(), std::nullopt);
    EXPECT_EQ(model->postProcessingBytes.value(), std::nullopt);
    settle();
}

TEST(OnboardingSizes, ReadAsTheHubListsThemAndNeverShowTheTotalEarly) {
    using Bytes = OnboardingViewModel::ByteCounts;
    const struct {
        Bytes bytes;
        const char* shown;
    } cases[] = {
        {{120'000'000, 612'000'000}, "120 of 612 MB"},   {{0, 612'000'000}, "0 of 612 MB"},
        {{611'999'999, 612'000'000}, "611 of 612 MB"},   {{612'000'000, 612'000'000}, "612 of 612 MB"},
        {{400'000, 1'200'000}, "0.4 of 1.2 MB"},         {{1'250'000'000, 2'400'000'000}, "1.2 of 2.4 GB"},
        {{999'600'000, 1'200'000'000}, "0.9 of 1.2 GB"}, {{700, 500}, "0.0 of 0.0 MB"},
    };
    for (const auto& c : cases) EXPECT_EQ(OnboardingViewModel::byteCountText(c.bytes), c.shown) << c.shown;
    EXPECT_EQ(OnboardingViewModel::sizeText(812'000'000), "812 MB");
    EXPECT_EQ(OnboardingViewModel::sizeText(1'024'000'000), "1.0 GB");
}

// Input access that cannot be had on this desktop does not hold the user at that step: setup
// finishes into dictation that leaves the text on the clipboard.
TEST_F(OnboardingTest, WithoutInputAccessSetupStillFinishesIntoClipboardOnlyDictation) {
    bothOnDisk();
    auto model = make();
    model->continueWithoutInputAccess();
    EXPECT_EQ(model->step.value(), Step::output) << "only from the input-access step";
    walkTo(*model, Step::accessibility);
    model->next();
    ASSERT_EQ(model->step.value(), Step::accessibility) << "next still needs the grant";
    model->continueWithoutInputAccess();
    settle();
    EXPECT_EQ(model->step.value(), Step::ready);
    EXPECT_FALSE(model->accessibilityGranted.value());
    model->next();
    EXPECT_EQ(completions, 1);

    // With access there, the way on is the ordinary one.
    model->back();
    settle();
    input.granted = true;
    model->continueWithoutInputAccess();
    EXPECT_EQ(model->step.value(), Step::accessibility);
}

TEST(OnboardingPercentages, TruncateTowardZeroAndReadUnreadableFractionsAsTheFirstStep) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(OnboardingViewModel::combinedPercent(0.5, 0.2), 35);
    EXPECT_EQ(OnboardingViewModel::combinedPercent(0.999, 0.999), 99);
    EXPECT_EQ(OnboardingViewModel::combinedPercent(1.0, 1.0), 100);
    EXPECT_EQ(OnboardingViewModel::combinedPercent(nan, 0.0), 1);
    EXPECT_EQ(OnboardingViewModel::rowPercent(0.29), 28);
    EXPECT_EQ(OnboardingViewModel::rowPercent(1.0), 100);
    EXPECT_EQ(OnboardingViewModel::rowPercent(std::numeric_limits<double>::infinity()), 2);
}

TEST(OnboardingStatusLabels, TheLanguageRowShowsOnlyItsOwnTexts) {
    const struct {
        double fraction;
        const char* status;
        bool fromDisk;
        const char* shown;
        std::optional<std::uint64_t> completedBytes = std::nullopt, totalBytes = std::nullopt;
    } cases[] = {
        {0.0, "Checking Qwen3 0.6B…", false, "Checking files…"},
        {0.4, "Downloading Qwen3 0.6B…", false, "Downloading…"},
        {0.4, "DOWNLOADING", false, "Downloading…"},
        {0.4, "Downloading Qwen3 0.6B…", true, "Finishing setup…"},
        {0.4, "Downloading Qwen3 0.6B…", true, "Downloading…", 10, 200},
        {0.4, "Downloading Qwen3 0.6B…", false, "Finishing setup…", 200, 200},
        {0.9, "Loading Qwen3 0.6B…", false, "Finishing setup…"},
        {0.0, "Checking Qwen3 0.6B…", true, "Checking files…"},
        {1.0, "Loading Qwen3 0.6B…", false, "Ready"},
        {1.0, "anything", true, "Ready"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(OnboardingViewModel::postProcessingStatusLabel(
                      {c.fraction, c.status, c.completedBytes, c.totalBytes}, c.fromDisk),
                  c.shown)
            << c.status << " " << c.fromDisk;
}

TEST_F(OnboardingTest, ItsOperationsAreCheckedToRunOnTheMainThread) {
    if (!OffSequenceCalls::checked) GTEST_SKIP() << "this build compiles the checks out";
    OffSequenceCalls offThread;
    auto model = make();
    // On the first step each of these does nothing but its check.
    model->back();
    model->continueWithoutInputAccess();
    EXPECT_TRUE(offThread.places().empty()) << "on the main thread";
    OffSequenceCalls::onAnotherThread([&] {
        model->back();
        model->continueWithoutInputAccess();
    });
    ASSERT_EQ(offThread.places().size(), 2u);
    for (const auto& place : offThread.places())
        EXPECT_NE(place.find("OnboardingViewModel.cpp:"), std::string::npos);
    EXPECT_EQ(model->step.value(), Step::output);
}

}  // namespace
}  // namespace murmurline
