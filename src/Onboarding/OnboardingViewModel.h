#pragma once

#include "App/Core/AppPreferences.h"
#include "App/Core/PostProcessingReadiness.h"
#include "Audio/MicrophoneLevelMonitor.h"
#include "Concurrency/Clock.h"
#include "Concurrency/Executor.h"
#include "Concurrency/JobSlot.h"
#include "Concurrency/JoinHandle.h"
#include "Concurrency/Observable.h"
#include "Concurrency/SequenceChecker.h"
#include "Models/ModelPreparationUpdate.h"
#include "System/SystemPermissions.h"
#include "Transcription/ModelRunner.h"
#include "Transcription/TranscriptPostProcessor.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace murmurline {

// The first-run setup flow as a model: five steps, the output choice, both model downloads
// with their status rows, the two permissions and the microphone test. A main-thread object;
// create it with `create`, since its jobs hold it weakly.
class OnboardingViewModel final : public std::enable_shared_from_this<OnboardingViewModel> {
public:
    enum class Step { output = 0, download = 1, microphone = 2, accessibility = 3, ready = 4 };
    static constexpr int stepCount = 5;
    static std::optional<Step> stepFromRawValue(int rawValue);

    enum class NavigationDirection { forward, backward };

    struct DownloadState {
        enum class Kind { idle, downloading, ready, failed };
        Kind kind = Kind::idle;
        std::string message;  // failed only: one line per failed model

        static DownloadState idle() { return {}; }
        static DownloadState downloading() { return {Kind::downloading, {}}; }
        static DownloadState ready() { return {Kind::ready, {}}; }
        static DownloadState failed(std::string message) { return {Kind::failed, std::move(message)}; }
        friend bool operator==(const DownloadState&, const DownloadState&) = default;
    };

    // What the flow works with. The presence tests and the removals of a model folder are the
    // services' own, passed in so that the coordinator decides where the models live.
    struct Services {
        AppPreferences& preferences;
        ModelRunner& modelRunner;
        TranscriptPostProcessor& postProcessor;
        // The language model is unloaded through the tracker, so that it never reports a
        // model as ready that is gone.
        std::shared_ptr<PostProcessingReadiness> readiness;
        SystemPermissions& permissions;
        InputLevelTap& levelEngine;
        AudioDeviceList& devices;
        Executor& mainLoop;
        Clock& clock;
        std::function<bool()> isSpeechModelDownloaded;
        std::function<bool()> isLanguageModelDownloaded;
        // Called when a model found on disk does not load: removes those of its files that
        // are shown damaged (so that the next run downloads them again), keeps the others,
        // and says which in a sentence for the user.
        std::function<std::string()> removeSpeechModel;
        std::function<std::string()> removeLanguageModel;
    };

    // How much of a model's files is on disk while they download.
    struct ByteCounts {
        std::uint64_t completed = 0;
        std::uint64_t total = 0;
        friend bool operator==(const ByteCounts&, const ByteCounts&) = default;
    };

    static constexpr Duration permissionPollInterval = std::chrono::milliseconds(600);

    static constexpr std::string_view waitingToDownload = "Waiting to download";
    static constexpr std::string_view startingDownload = "Starting download…";
    static constexpr std::string_view preparing = "Preparing…";
    static constexpr std::string_view checkingFiles = "Checking files…";
    static constexpr std::string_view downloadingFiles = "Downloading…";
    static constexpr std::string_view finishingSetup = "Finishing setup…";
    static constexpr std::string_view readyStatus = "Ready";
    static constexpr std::string_view downloadFailed = "Download failed";
    static constexpr std::string_view speechCancelled = "Speech recognition download was cancelled.";
    static constexpr std::string_view cleanupCancelled = "Text cleanup download was cancelled.";
    static constexpr std::string_view speechFailurePrefix = "Speech recognition: ";
    static constexpr std::string_view cleanupFailurePrefix = "Text cleanup: ";
    static constexpr std::string_view filesMissing =
        "The model\u2019s files are not on disk. Try Again to download them.";

    static std::shared_ptr<OnboardingViewModel> create(Services services, std::function<void()> completion);
    ~OnboardingViewModel();
    OnboardingViewModel(const OnboardingViewModel&) = delete;
    OnboardingViewModel& operator=(const OnboardingViewModel&) = delete;

    Observable<Step> step{Step::output};
    NavigationDirection navigationDirection = NavigationDirection::forward;
    Observable<bool> postProcessingEnabled;
    Observable<DownloadState> downloadState;
    Observable<double> transcriptionProgress{0.0};
    Observable<std::string> transcriptionStatus{std::string(waitingToDownload)};
    Observable<double> postProcessingProgress{0.0};
    Observable<std::string> postProcessingStatus{std::string(waitingToDownload)};
    // The rows' byte counts while their files download, where the preparation reports them.
    Observable<std::optional<ByteCounts>> transcriptionBytes;
    Observable<std::optional<ByteCounts>> postProcessingBytes;
    Observable<bool> microphoneGranted{false};
    Observable<double> microphoneLevel{0.0};
    Observable<bool> accessibilityGranted{false};
    Observable<bool> accessibilityRequestStarted{false};
    Observable<bool> showAccessibilityTroubleshooting{false};
    // Set when the desktop had no settings place to open for the microphone; the page then
    // explains the step in words.
    Observable<bool> showMicrophoneSettingsHelp{false};

    void next();
    void back();
    void setPostProcessingEnabled(bool enabled);
    void retryDownloads();
    void requestMicrophone();
    void requestAccessibility();
    // Where input access cannot be had: on to the last step, into dictation that leaves the
    // text on the clipboard. Only on the input-access step while access is missing.
    void continueWithoutInputAccess();
    // The accessibility page's settings link.
    void openAccessibilitySettings();
    // The setup window came to the front: input access is re-read on a later turn.
    void applicationDidBecomeActive();

    // The summary's whole percentage of both rows: their mean × 100, truncated; a fraction
    // that is not a number counts as the first visible step.
    static int combinedPercent(double transcription, double postProcessing);
    static int rowPercent(double fraction);
    // "120 of 612 MB", in decimal megabytes (gigabytes from 1 GB on, tenths below 10).
    static std::string byteCountText(const ByteCounts& counts);
    // "812 MB".
    static std::string sizeText(std::uint64_t bytes);
    // The language row's text for an update. `loadingFromDisk`: the model was on disk when the
    // run began, so a "download" text without bytes to fetch is the load from disk.
    static std::string postProcessingStatusLabel(const ModelPreparationUpdate& update,
                                                 bool loadingFromDisk = false);
    static std::string errorMessage(const std::exception_ptr& error);

    bool isMicrophoneTestRunning() const { return microphoneMonitor_.isRunning(); }
    bool isPolling() const { return permissionPollTask_.isRunning(); }

private:
    OnboardingViewModel(Services services, std::function<void()> completion);

    void move(Step target);
    void startModelDownloads();
    static Task<void> runDownloads(std::weak_ptr<OnboardingViewModel> weak, std::uint64_t id);
    enum class PreparedModel { speech, language };
    struct ModelRow;
    static const ModelRow& rowOf(PreparedModel model);
    static Task<std::optional<std::string>> prepareModel(std::weak_ptr<OnboardingViewModel> weak, std::uint64_t id,
                                                         PreparedModel model, bool wasOnDisk);
    bool isCurrentRun(std::uint64_t id) const { return modelPreparationOperationID_ == id; }

    void refreshPermissions();
    void refreshAccessibilityPermission();
    void beginPermissionPolling();
    static Task<void> pollPermissions(std::weak_ptr<OnboardingViewModel> weak);
    void updateMicrophoneTest();
    void openMicrophoneSettings();

    Services services_;
    std::function<void()> completion_;
    MicrophoneLevelMonitor microphoneMonitor_;
    // Both models on disk when the flow began, but not yet seen to load.
    bool presenceUnverified_ = false;
    JobSlot modelPreparationTask_;
    std::optional<std::uint64_t> modelPreparationOperationID_;
    std::uint64_t nextOperationID_ = 1;
    JobSlot permissionPollTask_;
    MURMURLINE_SEQUENCE_CHECKER(sequence_);
};

}  // namespace murmurline
