#pragma once

#include "Concurrency/Clock.h"
#include "Concurrency/DelayedJob.h"
#include "Concurrency/Executor.h"
#include "Concurrency/Observable.h"
#include "Concurrency/Subscription.h"
#include "Platform/SoftwareUpdateDriver.h"
#include "System/BundleInfo.h"
#include "Platform/UpdateNotices.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace murmurline {

// Decides whether this build checks for updates at all, starts the update driver once and
// only when configured, runs the user's checks, and turns the driver's callbacks into one
// observable status with the texts the menu and the home window show. A main-thread object;
// create it with `create`, since its timer holds it weakly.
class AppUpdater final : public SoftwareUpdateDriver::Delegate,
                         public std::enable_shared_from_this<AppUpdater> {
public:
    // Dates shown to the user are wall-clock times.
    using Date = std::chrono::system_clock::time_point;
    using WallClock = std::function<Date()>;

    struct Status {
        // In declaration order.
        enum class Kind { upToDate, updateAvailable, installing, failed, notConfigured, idle, checking };

        Kind kind = Kind::idle;
        std::string version;  // updateAvailable, installing
        std::string message;  // failed
        Date date{};          // upToDate, failed

        static Status upToDate(Date at) { return {Kind::upToDate, {}, {}, at}; }
        static Status updateAvailable(std::string version) {
            return {Kind::updateAvailable, std::move(version), {}, {}};
        }
        static Status installing(std::string version) {
            return {Kind::installing, std::move(version), {}, {}};
        }
        static Status failed(std::string message, Date at) {
            return {Kind::failed, {}, std::move(message), at};
        }
        static Status notConfigured() { return {Kind::notConfigured, {}, {}, {}}; }
        static Status idle() { return {Kind::idle, {}, {}, {}}; }
        static Status checking() { return {Kind::checking, {}, {}, {}}; }

        bool operator==(const Status& other) const {
            if (kind != other.kind) return false;
            switch (kind) {
                case Kind::upToDate: return date == other.date;
                case Kind::updateAvailable:
                case Kind::installing: return version == other.version;
                case Kind::failed: return message == other.message && date == other.date;
                default: return true;
            }
        }
    };

    struct Environment {
        SoftwareUpdateDriver& driver;
        UpdateNotices& notices;
        Clock& clock;       // the check's time-out
        Executor& mainLoop;
        WallClock wallClock = [] { return std::chrono::system_clock::now(); };
        // Read afresh at every use.
        std::function<BundleInfo()> bundle = &BundleInfo::main;
    };

    // A check that has not ended by then is reported as failed, so that "Checking…" never
    // stays for good whatever the driver does.
    static constexpr Duration checkTimeout = std::chrono::seconds(90);

    static constexpr std::string_view checkTimedOutMessage =
        "The update check did not finish in time.";
    static constexpr std::string_view placeholderMessageText = "Updates aren\u2019t configured yet";
    static constexpr std::string_view inProgressMessageText = "An update check is already in progress";

    // Creates the controller; nothing is started and the network is not touched.
    static std::shared_ptr<AppUpdater> create(Environment environment);
    ~AppUpdater() override;
    AppUpdater(const AppUpdater&) = delete;
    AppUpdater& operator=(const AppUpdater&) = delete;

    // Starts the driver once, when this build is configured.
    void startIfConfigured();
    // The user's request to check; `sender` is the menu item, or null from the home window.
    void checkForUpdates(SoftwareUpdateDriver::Sender sender = nullptr);

    const Status& status() const { return status_.value(); }
    Observable<Status>& statusObservable() { return status_; }
    // Mirrors the driver's can-check state once started.
    bool canCheck() const { return canCheck_.value(); }
    Observable<bool>& canCheckObservable() { return canCheck_; }

    // The version text of this build.
    static std::string versionDescription();
    // The update item's or button's title.
    static std::string menuTitle(const Status& status);
    // The one-line status sentence.
    static std::string statusDescription(const Status& status, Date now);

    // The rules behind the texts and the configuration, open for their tests.
    bool isConfigured() const;
    static bool isConfigurationValid(const std::optional<std::string>& feedString,
                                     const std::optional<std::string>& publicKey,
                                     bool requiresSignedFeed, bool verifiesUpdateBeforeExtraction);
    static std::string formatVersionDescription(const std::optional<std::string>& shortVersion,
                                                const std::optional<std::string>& build);
    static std::string relativeTime(Date date, Date now);

    // The driver's callbacks, on the main loop.
    void didFindValidUpdate(const SoftwareUpdateDriver::Item& item) override;
    void didNotFindUpdate(const SoftwareUpdateDriver::Error& error) override;
    void didAbortWithError(const SoftwareUpdateDriver::Error& error) override;
    void didFinishUpdateCycle(SoftwareUpdateDriver::CheckKind kind,
                              const std::optional<SoftwareUpdateDriver::Error>& error) override;
    void userDidMakeChoice(int choice, const SoftwareUpdateDriver::Item& item,
                           SoftwareUpdateDriver::ChoiceState state) override;
    void willInstallUpdate(const SoftwareUpdateDriver::Item& item) override;

private:
    explicit AppUpdater(Environment environment);

    void setStatus(Status status);
    bool surfaceUpdateWindows();
    void showSessionInProgressNotice();
    void showConfigurationPlaceholder();
    void checkTimedOut();

    Environment environment_;
    Observable<Status> status_;
    Observable<bool> canCheck_{false};
    std::vector<Subscription> subscriptions_;
    bool hasStarted_ = false;
    DelayedJob checkDeadline_;
};

}  // namespace murmurline
