#pragma once

#include "Concurrency/Subscription.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace murmurline {

// The software-update framework: it checks the release feed, shows its own windows, and
// downloads, verifies and installs a newer build. A driver is created not started; it touches
// the network only once started and asked to check.
//
// Contract: every delegate callback arrives on the main loop, never inside the call that
// caused it. Every check that was asked for ends with exactly one `didFinishUpdateCycle`,
// also when it was refused, timed out or failed.
class SoftwareUpdateDriver {
public:
    // The domain of the driver's own errors, and its codes that callers tell apart.
    static constexpr std::string_view errorDomain = "org.murmurline.update";
    static constexpr int noUpdateFoundCode = 1001;
    static constexpr int installationCanceledCode = 4007;

    struct Error {
        std::string domain;
        int code = 0;
        // A sentence fit to show the user.
        std::string localizedDescription;

        bool operator==(const Error&) const = default;
    };

    // One release of the feed.
    struct Item {
        std::string buildVersion;    // a plain number; what counts as newer
        std::string displayVersion;  // what the user is shown
        std::optional<std::string> minimumSystemVersion;
        std::string archiveUrl;      // https only
        std::uint64_t archiveLength = 0;
        // Ed25519, standard Base64, over the release's statement of build, version, archive
        // length and digest, so that none of them can be changed without the key.
        std::string archiveSignature;
        std::string archiveSha256 = {};  // lower-case hex

        bool operator==(const Item&) const = default;
    };

    enum class CheckKind { userInitiated, background };

    // The user's answer in the found window; the codes are part of the contract.
    static constexpr int skipChoice = 0;
    static constexpr int installChoice = 1;
    static constexpr int dismissChoice = 2;

    // Where the user's choice was made: before the archive was downloaded, or after.
    enum class ChoiceState { notDownloaded, downloaded };

    class Delegate {
    public:
        virtual ~Delegate() = default;
        virtual void didFindValidUpdate(const Item& item) = 0;
        virtual void didNotFindUpdate(const Error& error) = 0;
        virtual void didAbortWithError(const Error& error) = 0;
        virtual void didFinishUpdateCycle(CheckKind kind, const std::optional<Error>& error) = 0;
        virtual void userDidMakeChoice(int choice, const Item& item, ChoiceState state) = 0;
        virtual void willInstallUpdate(const Item& item) = 0;
    };

    // Whoever asked for a check (a menu item), passed through untouched; may be null.
    using Sender = const void*;

    virtual ~SoftwareUpdateDriver() = default;

    // The driver does not own its delegate; a delegate going away clears itself first.
    virtual void setDelegate(Delegate* delegate) = 0;

    // Starts the updater. Absent on success, else why it could not start; a driver that failed
    // to start refuses every check (with one end of cycle each).
    virtual std::optional<Error> startUpdater() = 0;

    virtual bool canCheckForUpdates() const = 0;
    // Calls `observer` on the main loop with the current value and then with every change.
    [[nodiscard]] virtual Subscription observeCanCheckForUpdates(
        std::function<void(bool)> observer) = 0;

    // True from a check's start until its cycle ended.
    virtual bool sessionInProgress() const = 0;

    virtual void checkForUpdates(Sender sender) = 0;

    // The mark the driver's own windows carry, so that the application can find them among
    // its windows.
    virtual std::string_view windowMark() const = 0;
};

}  // namespace murmurline
