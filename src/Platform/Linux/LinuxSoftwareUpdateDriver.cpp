/*
 * Runs an update cycle from check to relaunch, passing control between the main loop and one
 * worker thread. `checkForUpdates` sends `findUpdate` to the worker, and its result returns
 * through `onChecked`; the user's answer goes to `onChoice`, which starts a second worker run that
 * ends in `onInstalled`. `startUpdater` must have succeeded first, or a check is refused. A begun
 * session stays open, with checking disabled, until `finishCycle` closes it. Worker jobs use
 * copies of the settings, and callbacks that come back later test `lifetime_` before touching the
 * driver.
 */
#include "Platform/Linux/LinuxSoftwareUpdateDriver.h"

#include <QCoreApplication>
#include <QProcess>
#include <QString>
#include <QSysInfo>

#include <system_error>

#include "Concurrency/CancellationError.h"
#include "Platform/Linux/UpdateError.h"
#include "Platform/Linux/UpdateFeed.h"
#include "Platform/Linux/UpdateFeedHistory.h"
#include "Platform/Linux/UpdateInstaller.h"
#include "Platform/Linux/UpdateRelease.h"
#include "Platform/Linux/UpdateSignature.h"

namespace murmurline {
namespace {

// An Ed25519 signature is 64 bytes, or 88 characters as Base64, so this leaves room for line ends
// while bounding the download.
constexpr std::size_t maximumFeedSignatureBytes = 512;

SoftwareUpdateDriver::Error driverError(int code, std::string text) {
    return {std::string(SoftwareUpdateDriver::errorDomain), code, std::move(text)};
}

// An `UpdateError` keeps its own code and text; any other exception is reported under the network
// code with its message appended.
SoftwareUpdateDriver::Error describe(const std::exception& error) {
    if (const auto* update = dynamic_cast<const UpdateError*>(&error)) return update->error();
    return driverError(UpdateError::network, std::string("The update failed: ") + error.what());
}

// Signature files commonly end in a newline, which is not part of the signature.
std::string trimmedEnd(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '\t'))
        text.pop_back();
    return text;
}

// Runs on the worker. No item means the feed was accepted but offers nothing newer; failures leave
// as exceptions, which the caller turns into a `CheckResult`. The order matters: feed signature,
// parsing, item signatures, history, and only then the choice.
std::optional<SoftwareUpdateDriver::Item> findUpdate(const LinuxSoftwareUpdateDriver::Settings& settings,
                                                     std::stop_token stop) {
    const CurlUpdateTransfer transfer(settings.transfer);
    const std::string feed = transfer.fetch(settings.feedUrl, UpdateFeed::maximumBytes, stop);
    if (settings.requiresSignedFeed) {
        // Checked before the feed is parsed: an unsigned feed's contents reach no parser.
        const std::string signature = trimmedEnd(transfer.fetch(
            settings.feedUrl + std::string(LinuxSoftwareUpdateDriver::feedSignatureSuffix),
            maximumFeedSignatureBytes, stop));
        // The signature covers the feed's bytes exactly as fetched, so `feed` must not be trimmed
        // or altered before this call.
        UpdateSignature::verify(feed, signature, settings.publicKey,
                                UpdateError::feedSignatureInvalid,
                                "The update feed's signature does not match.");
    }
    const auto items = UpdateFeed::parse(feed);
    // Every item, not only the one offered: the highest build decides whether the feed is
    // older than one seen before, and only what the key signed may decide that.
    for (const auto& item : items) UpdateRelease::of(item).verify(item.archiveSignature, settings.publicKey);
    // Comes before the choice, so that a feed refused as too old offers nothing, not even a build
    // newer than the running one.
    UpdateFeedHistory::admit(settings.feedHistoryFile, UpdateFeed::highestBuild(items),
                             settings.currentBuild);
    return UpdateFeed::newestUpdate(items, settings.currentBuild, settings.systemVersion);
}

}  // namespace

// Read in the order cancelled, error, item; with none of them set, the program is up to date.
struct LinuxSoftwareUpdateDriver::CheckResult {
    std::optional<Item> item;
    std::optional<Error> error;
    bool cancelled = false;
};

// `program` is meaningful only when the run was neither cancelled nor failed.
struct LinuxSoftwareUpdateDriver::InstallResult {
    std::filesystem::path program;
    std::optional<Error> error;
    bool cancelled = false;
};

// Fills in the two settings that may be left empty. `relaunch` must end up callable, since
// `onInstalled` calls it untested. A versions folder /data/versions puts the history at
// /data/update-feed; with no versions folder the history path stays empty.
LinuxSoftwareUpdateDriver::LinuxSoftwareUpdateDriver(Settings settings, Executor& mainLoop,
                                                     UpdateWindowPresenter& windows)
    : settings_(std::move(settings)), mainLoop_(mainLoop), windows_(windows) {
    if (!settings_.relaunch) settings_.relaunch = &LinuxSoftwareUpdateDriver::relaunchInstalled;
    // Beside the versions folder unless told otherwise; never a file of the working folder.
    if (settings_.feedHistoryFile.empty() && !settings_.versionsFolder.empty())
        settings_.feedHistoryFile = settings_.versionsFolder.parent_path() / "update-feed";
}

// The worker uses `this`, so it must end before the members go; the join waits until the running
// job has noticed the stop. A result already posted to the main loop then finds `lifetime_`
// expired and does nothing.
LinuxSoftwareUpdateDriver::~LinuxSoftwareUpdateDriver() {
    worker_.request_stop();
    if (worker_.joinable()) worker_.join();
}

std::optional<SoftwareUpdateDriver::Error> LinuxSoftwareUpdateDriver::startUpdater() {
    // The first outcome is kept: a second call returns the same error, or none, without trying
    // again.
    if (started_) return startError_;
    started_ = true;
    // Decoded only to check its form here; verification is later given the Base64 text from the
    // settings.
    const auto key = UpdateSignature::decodeBase64(settings_.publicKey);
    if (!settings_.feedUrl.starts_with("https://"))
        startError_ = driverError(UpdateError::invalidSettings,
                                  "The update feed's address is not https.");
    else if (!key || key->size() != UpdateSignature::publicKeyBytes)
        startError_ = driverError(UpdateError::invalidSettings,
                                  "This build's update signing key is not a 32-byte Ed25519 key.");
    else {
        // A folder that already exists is not an error, so this also passes on later starts.
        std::error_code error;
        std::filesystem::create_directories(settings_.versionsFolder, error);
        if (error)
            startError_ = driverError(UpdateError::fileSystem,
                                      "The folder for updates could not be created: " +
                                          error.message() + ".");
    }
    if (!startError_) canCheck_.set(true);
    return startError_;
}

Subscription LinuxSoftwareUpdateDriver::observeCanCheckForUpdates(
    std::function<void(bool)> observer) {
    return canCheck_.subscribeQueued(mainLoop_, std::move(observer));
}

// Posted rather than called directly, so the delegate is not called back from inside its own
// `checkForUpdates` call. The session state is left alone, because a running session may be the
// reason for the refusal. The delegate is tested again before the second call, as the first may
// have cleared it.
void LinuxSoftwareUpdateDriver::refuse(const Error& error, bool abort) {
    mainLoop_.post([this, weak = std::weak_ptr<int>(lifetime_), error, abort] {
        if (!weak.lock()) return;
        if (abort && delegate_) delegate_->didAbortWithError(error);
        if (delegate_) delegate_->didFinishUpdateCycle(CheckKind::userInitiated, error);
    });
}

void LinuxSoftwareUpdateDriver::checkForUpdates(Sender) {
    if (!started_ || startError_) {
        refuse(driverError(UpdateError::notStarted,
                           startError_ ? "The updater is not running: " +
                                             startError_->localizedDescription
                                       : std::string("The updater is not running.")),
               true);
        return;
    }
    // Passes `abort` as false: the check already running goes on, so the delegate hears only that
    // this request has ended.
    if (inSession_) {
        refuse(driverError(UpdateError::sessionInProgress, "An update check is already running."),
               false);
        return;
    }
    beginSession();
    // The settings are captured by value, so the worker does not read the driver's own copy.
    runOnWorker([this, settings = settings_](std::stop_token stop) -> std::function<void()> {
        auto result = std::make_shared<CheckResult>();
        try {
            result->item = findUpdate(settings, stop);
        } catch (const CancellationError&) {
            // Kept apart from errors so that `onChecked` can end the cycle without an error
            // window.
            result->cancelled = true;
        } catch (const std::exception& error) {
            result->error = describe(error);
        }
        // Built on the worker but run on the main loop, where `runOnWorker` first checks that the
        // driver still exists; that is why a plain `this` is enough.
        return [this, result] { onChecked(result); };
    });
}

void LinuxSoftwareUpdateDriver::beginSession() {
    inSession_ = true;
    canCheck_.set(false);
}

// The state is reset before the delegate is told, so the delegate may start another check from
// within the callback.
void LinuxSoftwareUpdateDriver::finishCycle(const std::optional<Error>& error) {
    inSession_ = false;
    canCheck_.set(true);
    if (delegate_) delegate_->didFinishUpdateCycle(CheckKind::userInitiated, error);
}

void LinuxSoftwareUpdateDriver::onChecked(const std::shared_ptr<CheckResult>& result) {
    if (result->cancelled) {
        finishCycle(driverError(UpdateError::network, "The update check was stopped."));
        return;
    }
    if (result->error) {
        windows_.showError(result->error->localizedDescription);
        if (delegate_) delegate_->didAbortWithError(*result->error);
        finishCycle(result->error);
        return;
    }
    // Being up to date is no failure: the delegate gets the reason through `didNotFindUpdate`, and
    // the cycle ends without an error.
    if (!result->item) {
        windows_.showNoUpdate(settings_.currentDisplayVersion);
        if (delegate_)
            delegate_->didNotFindUpdate(
                driverError(noUpdateFoundCode, "You\u2019re up to date."));
        finishCycle(std::nullopt);
        return;
    }
    // Copied because the window's callback outlives `result`. This path does not finish the cycle:
    // the session stays open while the window waits for an answer, and `onChoice` takes over.
    const Item item = *result->item;
    if (delegate_) delegate_->didFindValidUpdate(item);
    windows_.showUpdateFound(item, settings_.currentDisplayVersion,
                             [this, weak = std::weak_ptr<int>(lifetime_), item](int choice) {
                                 if (weak.lock()) onChoice(choice, item);
                             });
}

void LinuxSoftwareUpdateDriver::onChoice(int choice, const Item& item) {
    if (delegate_) delegate_->userDidMakeChoice(choice, item, ChoiceState::notDownloaded);
    // Any answer but install ends the cycle without an error, since declining is not a failure.
    if (choice != installChoice) {
        finishCycle(std::nullopt);
        return;
    }
    // `worker_` still holds the finished check when the window opens, but the callback looks it up
    // when cancel is pressed, by which time `runOnWorker` has put the installation there.
    windows_.showProgress(item, [this, weak = std::weak_ptr<int>(lifetime_)] {
        if (weak.lock()) worker_.request_stop();
    });
    UpdateInstaller::Options options{settings_.versionsFolder, settings_.publicKey,
                                     settings_.currentBuild, settings_.transfer};
    runOnWorker([this, options, item](std::stop_token stop) -> std::function<void()> {
        auto result = std::make_shared<InstallResult>();
        const auto weak = std::weak_ptr<int>(lifetime_);
        // Progress is posted to the main loop because the windows may only be used there. Taking
        // the weak pointer on the worker is sound, as the destructor joins the thread before
        // `lifetime_` goes.
        const auto progress = [this, weak](std::uint64_t received, std::uint64_t total) {
            mainLoop_.post([this, weak, received, total] {
                if (weak.lock()) windows_.setProgress(received, total);
            });
        };
        try {
            result->program = UpdateInstaller(options).install(item, progress, stop);
        } catch (const CancellationError&) {
            result->cancelled = true;
        } catch (const std::exception& error) {
            result->error = describe(error);
        }
        return [this, result, item] { onInstalled(result, item); };
    });
}

void LinuxSoftwareUpdateDriver::onInstalled(const std::shared_ptr<InstallResult>& result,
                                            const Item& item) {
    // Done before the outcome is looked at, so the progress window does not stay open behind an
    // error or a restart notice.
    windows_.closeProgress();
    if (result->cancelled) {
        // The user asked for this, so no error window appears; the delegate still gets an abort
        // with a code of its own to tell it from a failure.
        const Error cancelled =
            driverError(installationCanceledCode, "The installation was cancelled.");
        if (delegate_) delegate_->didAbortWithError(cancelled);
        finishCycle(cancelled);
        return;
    }
    if (result->error) {
        windows_.showError(result->error->localizedDescription);
        if (delegate_) delegate_->didAbortWithError(*result->error);
        finishCycle(result->error);
        return;
    }
    // The files are already in place by now. This tells the delegate before the relaunch, which
    // may end the program.
    if (delegate_) delegate_->willInstallUpdate(item);
    // With `relaunchInstalled`, quitting only asks the event loop to end, so the call returns and
    // the cycle is still finished properly.
    if (settings_.relaunch(result->program)) {
        finishCycle(std::nullopt);
        return;
    }
    // Installed, but this copy keeps running: say so, and leave the commands usable.
    const Error notStarted = driverError(
        UpdateError::relaunchFailed,
        "Version " + item.displayVersion + " is installed; quit and reopen Vocalith to finish.");
    windows_.showRestartNeeded(notStarted.localizedDescription);
    if (delegate_) delegate_->didAbortWithError(notStarted);
    finishCycle(notStarted);
}

// Must be called on the main loop, from a step reached after the earlier job's result arrived; the
// join then waits only for that thread's last moments. Called earlier, it would block the main
// loop for the rest of the job.
void LinuxSoftwareUpdateDriver::runOnWorker(
    std::function<std::function<void()>(std::stop_token)> work) {
    // The previous run has already handed its result over, which is what led here.
    if (worker_.joinable()) worker_.join();
    worker_ = std::jthread([this, work = std::move(work),
                            weak = std::weak_ptr<int>(lifetime_)](std::stop_token stop) {
        // An exception leaving `work` would terminate the program, so both callers catch errors
        // inside it and carry them in the result.
        auto done = work(stop);
        mainLoop_.post([weak, done = std::move(done)] {
            if (weak.lock()) done();
        });
    });
}

std::string LinuxSoftwareUpdateDriver::currentSystemVersion() {
    return QSysInfo::productVersion().toStdString();
}

// Quits only after the new program has started, so a failed start leaves this copy running and
// `onInstalled` can ask for a manual restart.
bool LinuxSoftwareUpdateDriver::relaunchInstalled(const std::filesystem::path& program) {
    if (!QProcess::startDetached(QString::fromStdString(program.string()), {})) return false;
    QCoreApplication::quit();
    return true;
}

}  // namespace murmurline
