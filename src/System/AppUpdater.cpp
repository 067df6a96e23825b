#include "System/AppUpdater.h"

#include "Platform/LocaleFormats.h"
#include "System/VocalithLog.h"

#include <cstdio>
#include <ctime>
#include <string_view>

namespace murmurline {
namespace {

using Kind = AppUpdater::Status::Kind;

char lowered(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// The parts of an absolute URL the configuration test looks at. Absent when the text is not a
// URL at all: no scheme, white space or control characters, a malformed port.
struct UrlParts {
    std::string scheme;
    std::string host;
    bool hasUserInfo = false;
};

std::optional<UrlParts> parseUrl(std::string_view text) {
    for (const unsigned char c : text)
        if (c <= 0x20 || c == 0x7f) return std::nullopt;
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    UrlParts parts;
    parts.scheme = std::string(text.substr(0, colon));
    for (std::size_t i = 0; i < parts.scheme.size(); ++i) {
        const char c = parts.scheme[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool digitOrMark = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        if (!letter && (i == 0 || !digitOrMark)) return std::nullopt;
    }
    std::string_view rest = text.substr(colon + 1);
    if (!rest.starts_with("//")) return parts;  // no authority, so no host
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        parts.hasUserInfo = true;
        authority.remove_prefix(at + 1);
    }
    std::string_view host = authority;
    std::string_view port;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(0, close + 1);
        port = authority.substr(close + 1);
        if (!port.empty() && !port.starts_with(':')) return std::nullopt;
        if (!port.empty()) port.remove_prefix(1);
    } else if (const auto portColon = authority.rfind(':'); portColon != std::string_view::npos) {
        host = authority.substr(0, portColon);
        port = authority.substr(portColon + 1);
    }
    for (const char c : port)
        if (c < '0' || c > '9') return std::nullopt;
    parts.host = std::string(host);
    return parts;
}

// Standard Base64 with padding and nothing else, as a strict decoder reads it; the length of
// the decoded data, or absent when the text is not such Base64.
std::optional<std::size_t> strictBase64DecodedLength(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0) return text.empty() ? std::optional<std::size_t>(0)
                                                                   : std::nullopt;
    std::size_t padding = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                              (c >= '0' && c <= '9') || c == '+' || c == '/';
        if (c == '=') {
            if (i + 2 < text.size()) return std::nullopt;
            ++padding;
        } else if (!alphabet || padding > 0) {
            return std::nullopt;
        }
    }
    return text.size() / 4 * 3 - padding;
}

std::string localText(AppUpdater::Date date, const char* format) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(date);
    std::tm local{};
    localtime_r(&seconds, &local);
    char buffer[128];
    const std::size_t length = std::strftime(buffer, sizeof buffer, format, &local);
    return std::string(buffer, length);
}

bool sameLocalDay(AppUpdater::Date a, AppUpdater::Date b) {
    return localText(a, "%Y-%m-%d") == localText(b, "%Y-%m-%d");
}

const std::string ellipsis = "\u2026";

// Where a user of an unconfigured build finds new versions: the build's web site by its domain.
std::string websiteSentence(const std::optional<std::string>& domain) {
    if (!domain || domain->empty()) return "Download new versions of Vocalith from its web site.";
    return "Download new versions of Vocalith from " + *domain + ".";
}

}  // namespace

std::shared_ptr<AppUpdater> AppUpdater::create(Environment environment) {
    return std::shared_ptr<AppUpdater>(new AppUpdater(std::move(environment)));
}

AppUpdater::AppUpdater(Environment environment) : environment_(std::move(environment)) {
    status_.set(isConfigured() ? Status::idle() : Status::notConfigured());
    environment_.driver.setDelegate(this);
}

AppUpdater::~AppUpdater() { environment_.driver.setDelegate(nullptr); }

bool AppUpdater::isConfigured() const {
    const BundleInfo bundle = environment_.bundle();
    return isConfigurationValid(bundle.updateFeedUrl, bundle.updatePublicKey,
                                bundle.requiresSignedFeed.value_or(false),
                                bundle.verifiesUpdateBeforeExtraction.value_or(false));
}

bool AppUpdater::isConfigurationValid(const std::optional<std::string>& feedString,
                                      const std::optional<std::string>& publicKey,
                                      bool requiresSignedFeed,
                                      bool verifiesUpdateBeforeExtraction) {
    if (requiresSignedFeed && !verifiesUpdateBeforeExtraction) return false;
    if (!feedString) return false;
    const auto url = parseUrl(*feedString);
    if (!url) return false;
    if (url->scheme != "https") return false;
    // Host names compare without case, and "name." is the same host as "name".
    std::string host;
    for (const char c : url->host) host += lowered(c);
    while (!host.empty() && host.back() == '.') host.pop_back();
    if (host.empty() || host.ends_with(".invalid")) return false;
    if (url->hasUserInfo) return false;
    if (!publicKey || publicKey->starts_with("REPLACE_")) return false;
    return strictBase64DecodedLength(*publicKey) == std::optional<std::size_t>(32);
}

void AppUpdater::startIfConfigured() {
    if (!isConfigured()) return;
    if (hasStarted_) return;
    hasStarted_ = true;
    auto& driver = environment_.driver;
    if (const auto error = driver.startUpdater()) {
        VocalithLog::dictation().error("Updater could not start: " + error->localizedDescription);
        setStatus(Status::failed(error->localizedDescription, environment_.wallClock()));
    }
    canCheck_.set(driver.canCheckForUpdates());
    subscriptions_.push_back(driver.observeCanCheckForUpdates(
        [weak = weak_from_this()](bool canCheck) {
            if (const auto self = weak.lock()) self->canCheck_.set(canCheck);
        }));
}

void AppUpdater::checkForUpdates(SoftwareUpdateDriver::Sender sender) {
    if (!isConfigured()) {
        showConfigurationPlaceholder();
        return;
    }
    startIfConfigured();
    environment_.notices.activateApplication();
    if (environment_.driver.sessionInProgress()) {
        if (!surfaceUpdateWindows()) showSessionInProgressNotice();
        return;
    }
    setStatus(Status::checking());
    VocalithLog::dictation().info("Update check requested by the user");
    checkDeadline_ = runAfter(environment_.clock, environment_.mainLoop, checkTimeout,
                              [weak = weak_from_this()] {
                                  if (const auto self = weak.lock()) self->checkTimedOut();
                              });
    environment_.driver.checkForUpdates(sender);
}

void AppUpdater::checkTimedOut() {
    if (status().kind != Kind::checking) return;
    VocalithLog::dictation().error("Update check failed: " + std::string(checkTimedOutMessage));
    setStatus(Status::failed(std::string(checkTimedOutMessage), environment_.wallClock()));
}

void AppUpdater::setStatus(Status status) {
    if (status.kind != Kind::checking) checkDeadline_.cancel();
    status_.set(std::move(status));
}

bool AppUpdater::surfaceUpdateWindows() {
    const std::string_view mark = environment_.driver.windowMark();
    bool found = false;
    for (const auto& window : environment_.notices.windows()) {
        if (!window.visible || window.mark != mark) continue;
        environment_.notices.bringToFront(window.id);
        found = true;
    }
    return found;
}

void AppUpdater::showSessionInProgressNotice() {
    environment_.notices.showNotice(
        {std::string(inProgressMessageText),
         statusDescription(status(), environment_.wallClock()) + " Wait a moment and try again."});
}

void AppUpdater::showConfigurationPlaceholder() {
    environment_.notices.activateApplication();
    environment_.notices.showNotice(
        {std::string(placeholderMessageText),
         "This build has no update feed. " + websiteSentence(environment_.bundle().productWebsite)});
}

void AppUpdater::didFindValidUpdate(const SoftwareUpdateDriver::Item& item) {
    VocalithLog::dictation().info("Update available: " + item.displayVersion);
    setStatus(Status::updateAvailable(item.displayVersion));
}

void AppUpdater::didNotFindUpdate(const SoftwareUpdateDriver::Error&) {
    VocalithLog::dictation().info("No update available");
    setStatus(Status::upToDate(environment_.wallClock()));
}

void AppUpdater::didAbortWithError(const SoftwareUpdateDriver::Error& error) {
    if (error.domain == SoftwareUpdateDriver::errorDomain) {
        if (error.code == SoftwareUpdateDriver::noUpdateFoundCode) {
            setStatus(Status::upToDate(environment_.wallClock()));
            return;
        }
        if (error.code == SoftwareUpdateDriver::installationCanceledCode) {
            // The update the user declined to install is still there to install.
            if (status().kind == Kind::installing)
                setStatus(Status::updateAvailable(status().version));
            return;
        }
    }
    VocalithLog::dictation().error("Update check failed: " + error.localizedDescription);
    setStatus(Status::failed(error.localizedDescription, environment_.wallClock()));
}

void AppUpdater::didFinishUpdateCycle(SoftwareUpdateDriver::CheckKind,
                                      const std::optional<SoftwareUpdateDriver::Error>& error) {
    if (status().kind != Kind::checking) return;
    if (error)
        setStatus(Status::failed(error->localizedDescription, environment_.wallClock()));
    else
        setStatus(Status::upToDate(environment_.wallClock()));
}

void AppUpdater::userDidMakeChoice(int choice, const SoftwareUpdateDriver::Item& item,
                                   SoftwareUpdateDriver::ChoiceState) {
    if (choice == SoftwareUpdateDriver::skipChoice || choice == SoftwareUpdateDriver::dismissChoice)
        setStatus(Status::updateAvailable(item.displayVersion));
    else if (choice == SoftwareUpdateDriver::installChoice)
        setStatus(Status::installing(item.displayVersion));
}

void AppUpdater::willInstallUpdate(const SoftwareUpdateDriver::Item& item) {
    setStatus(Status::installing(item.displayVersion));
}

std::string AppUpdater::versionDescription() {
    const BundleInfo bundle = BundleInfo::main();
    return formatVersionDescription(bundle.shortVersion, bundle.buildVersion);
}

std::string AppUpdater::formatVersionDescription(const std::optional<std::string>& shortVersion,
                                                 const std::optional<std::string>& build) {
    const bool hasShort = shortVersion && !shortVersion->empty();
    const bool hasBuild = build && !build->empty();
    if (hasShort && hasBuild) return *shortVersion + " (" + *build + ")";
    if (hasShort) return *shortVersion;
    if (hasBuild) return "build " + *build;
    return "unknown version";
}

std::string AppUpdater::menuTitle(const Status& status) {
    switch (status.kind) {
        case Kind::updateAvailable: return "Update to " + status.version + ellipsis;
        case Kind::installing: return "Installing " + status.version + ellipsis;
        case Kind::checking: return "Checking for Updates" + ellipsis;
        default: return "Check for Updates" + ellipsis;
    }
}

std::string AppUpdater::statusDescription(const Status& status, Date now) {
    switch (status.kind) {
        case Kind::upToDate: return "Up to date \u00B7 checked " + relativeTime(status.date, now);
        case Kind::updateAvailable: return "Version " + status.version + " is available.";
        case Kind::installing: return "Installing version " + status.version + ellipsis;
        case Kind::failed:
            return "Couldn't check " + relativeTime(status.date, now) + ": " + status.message;
        case Kind::notConfigured: return "Updates aren't configured for this build.";
        case Kind::idle: return "Updates haven't been checked yet.";
        case Kind::checking: return "Checking for updates" + ellipsis;
    }
    return {};
}

std::string AppUpdater::relativeTime(Date date, Date now) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - date).count();
    if (seconds < 60) return "just now";
    if (seconds < 3600) return std::to_string(seconds / 60) + " min ago";
    // A clock time alone would read as today's. The locale decides how a time is written:
    // not every user reads a 24-hour clock.
    const LocaleFormats& formats = LocaleFormats::current();
    if (!sameLocalDay(date, now)) return "at " + formats.shortDateAndTime(date);
    return "at " + formats.shortTime(date);
}

}  // namespace murmurline
