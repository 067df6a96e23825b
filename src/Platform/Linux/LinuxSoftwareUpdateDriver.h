#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "Concurrency/Executor.h"
#include "Concurrency/Observable.h"
#include "Platform/Linux/CurlUpdateTransfer.h"
#include "Platform/UpdateWindowPresenter.h"
#include "Platform/SoftwareUpdateDriver.h"

namespace murmurline {

// The update driver of our own: checks the release feed over https, believes no item whose
// signed statement does not verify, refuses a feed older than one seen before, offers a
// strictly newer build in its own windows, and installs it with `UpdateInstaller`. The network and the disk
// are used on a worker thread, one check or installation at a time; everything the delegate
// and the windows see happens on the main loop.
class LinuxSoftwareUpdateDriver final : public SoftwareUpdateDriver {
public:
    struct Settings {
        std::string feedUrl;
        std::string publicKey;  // Ed25519, standard Base64 of 32 bytes
        bool requiresSignedFeed = false;
        // Archives are verified before unpacking whatever this says; kept for the settings'
        // completeness.
        bool verifiesBeforeExtraction = false;
        std::string currentBuild;           // what the feed's builds are compared with
        std::string currentDisplayVersion;  // shown in the windows
        std::string systemVersion;          // compared with an update's minimum
        std::filesystem::path versionsFolder;
        // Keeps the highest build a feed has offered, so that an older feed is refused.
        std::filesystem::path feedHistoryFile;
        CurlUpdateTransfer::Options transfer;
        // Starts the installed program and ends this one; false when the program could not be
        // started and this one keeps running. `relaunchInstalled` by default.
        std::function<bool(const std::filesystem::path& program)> relaunch;
    };

    // The feed's detached signature lives at the feed's address with this appended.
    static constexpr std::string_view feedSignatureSuffix = ".sig";

    LinuxSoftwareUpdateDriver(Settings settings, Executor& mainLoop, UpdateWindowPresenter& windows);
    ~LinuxSoftwareUpdateDriver() override;
    LinuxSoftwareUpdateDriver(const LinuxSoftwareUpdateDriver&) = delete;
    LinuxSoftwareUpdateDriver& operator=(const LinuxSoftwareUpdateDriver&) = delete;

    void setDelegate(Delegate* delegate) override { delegate_ = delegate; }
    std::optional<Error> startUpdater() override;
    bool canCheckForUpdates() const override { return canCheck_.value(); }
    Subscription observeCanCheckForUpdates(std::function<void(bool)> observer) override;
    bool sessionInProgress() const override { return inSession_; }
    void checkForUpdates(Sender sender) override;
    std::string_view windowMark() const override { return UpdateWindowPresenter::windowMark; }

    // The system's version for minimum-version checks (the distribution's release).
    static std::string currentSystemVersion();
    // Starts `program` detached and quits the application; false when it did not start.
    static bool relaunchInstalled(const std::filesystem::path& program);

private:
    struct CheckResult;
    struct InstallResult;

    void beginSession();
    void finishCycle(const std::optional<Error>& error);
    void refuse(const Error& error, bool abort);
    void onChecked(const std::shared_ptr<CheckResult>& result);
    void onChoice(int choice, const Item& item);
    void onInstalled(const std::shared_ptr<InstallResult>& result, const Item& item);
    // Runs `work` on the worker thread, and `done` with its result on the main loop.
    void runOnWorker(std::function<std::function<void()>(std::stop_token)> work);

    Settings settings_;
    Executor& mainLoop_;
    UpdateWindowPresenter& windows_;
    Delegate* delegate_ = nullptr;
    std::optional<Error> startError_;
    bool started_ = false;
    bool inSession_ = false;
    Observable<bool> canCheck_{false};
    // Lets jobs posted by the worker tell whether the driver still exists when they run.
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
    std::jthread worker_;
};

}  // namespace murmurline
