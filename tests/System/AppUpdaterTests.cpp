#include "System/AppUpdater.h"

#include "Support/ManualRuntime.h"
#include "Support/ScriptedUpdateDriver.h"
#include "Platform/LocaleFormats.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace murmurline {
namespace {

using namespace std::chrono;
using Status = AppUpdater::Status;
using Driver = SoftwareUpdateDriver;

const std::string key32 = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";
const AppUpdater::Date testNow = sys_days{2026y / 12 / 16} + 15h;

// Dates in these tests read in UTC and the C locale, whatever the machine's settings.
class AppUpdaterTimes : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

TEST(AppUpdaterConfiguration, AcceptsOnlyASecureFeedWithA32ByteKey) {
    const struct {
        const char* feed;
        const char* key;
        bool requiresSignedFeed;
        bool verifiesBeforeExtraction;
        bool valid;
    } cases[] = {
        {"https://updates.example.org/releases.xml", key32.c_str(), false, false, true},
        {"https://updates.example.org/releases.xml", key32.c_str(), true, true, true},
        {"https://updates.example.org/releases.xml", key32.c_str(), true, false, false},
        {nullptr, key32.c_str(), false, false, false},
        {"not a url", key32.c_str(), false, false, false},
        {"http://updates.example.org/releases.xml", key32.c_str(), false, false, false},
        {"HTTPS://updates.example.org/releases.xml", key32.c_str(), false, false, false},
        {"ftp://updates.example.org/releases.xml", key32.c_str(), false, false, false},
        {"https:///releases.xml", key32.c_str(), false, false, false},
        {"https:releases.xml", key32.c_str(), false, false, false},
        {"https://updates.invalid/releases.xml", key32.c_str(), false, false, false},
        {"https://updates.INVALID/releases.xml", key32.c_str(), false, false, false},
        {"https://updates.invalid./releases.xml", key32.c_str(), false, false, false},
        {"https://updates.Invalid.:8443/releases.xml", key32.c_str(), false, false, false},
        {"https://me@updates.example.org/releases.xml", key32.c_str(), false, false, false},
        {"https://me:secret@updates.example.org/releases.xml", key32.c_str(), false, false, false},
        {"https://updates.example.org/releases.xml", nullptr, false, false, false},
        {"https://updates.example.org/releases.xml", "REPLACE_WITH_KEY", false, false, false},
        {"https://updates.example.org/releases.xml", "not base64 at all!", false, false, false},
        {"https://updates.example.org/releases.xml",
         "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHw==", false, false, false},  // 31 bytes
        {"https://updates.example.org/releases.xml",
         "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyAh", false, false, false},  // 33 bytes
        {"https://updates.example.org/releases.xml",
         "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA", false, false, false},  // unpadded
        {"https://updates.example.org/releases.xml",
         "AQIDBAUGBwgJCgsMDQ4P EBESExQVFhcYGRobHB0eHyA=", false, false, false},
        {"https://updates.example.org/releases.xml",
         "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=\n", false, false, false},
    };
    for (const auto& c : cases) {
        const auto feed = c.feed ? std::optional<std::string>(c.feed) : std::nullopt;
        const auto key = c.key ? std::optional<std::string>(c.key) : std::nullopt;
        EXPECT_EQ(AppUpdater::isConfigurationValid(feed, key, c.requiresSignedFeed,
                                                   c.verifiesBeforeExtraction),
                  c.valid)
            << (c.feed ? c.feed : "(no feed)") << " / " << (c.key ? c.key : "(no key)");
    }
}

TEST(AppUpdaterTexts, VersionDescriptionFromEitherBundleValue) {
    const struct {
        std::optional<std::string> shortVersion;
        std::optional<std::string> build;
        const char* text;
    } cases[] = {
        {"1.4.2", "318", "1.4.2 (318)"},
        {"1.4.2", std::nullopt, "1.4.2"},
        {"1.4.2", "", "1.4.2"},
        {"", "318", "build 318"},
        {std::nullopt, "318", "build 318"},
        {std::nullopt, std::nullopt, "unknown version"},
        {"", "", "unknown version"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AppUpdater::formatVersionDescription(c.shortVersion, c.build), c.text);
}

TEST_F(AppUpdaterTimes, RelativeTimeNamesTheDayWhenItIsNotToday) {
    const struct {
        AppUpdater::Date date;
        const char* text;
    } cases[] = {
        {testNow - 59s, "just now"},
        {testNow - 60s, "1 min ago"},
        {testNow - 3599s, "59 min ago"},
        {testNow - 3600s, "at 14:00"},
        {testNow - 26h - 28min, "at 12/15/26 12:32"},
        {testNow + 2h, "just now"},
    };
    for (const auto& c : cases) EXPECT_EQ(AppUpdater::relativeTime(c.date, testNow), c.text);
}

// Writes every time as the test says, so that the locale's part shows.
class MarkedFormats final : public LocaleFormats {
public:
    std::string shortTime(Date date) const override { return "[" + std::to_string(minutes(date)) + "]"; }
    std::string shortDateAndTime(Date date) const override { return "[day " + std::to_string(minutes(date)) + "]"; }

private:
    static long minutes(Date date) {
        return long(duration_cast<std::chrono::minutes>(date.time_since_epoch()).count() % 1440);
    }
};

TEST_F(AppUpdaterTimes, RelativeTimeWritesTheClockAsTheLocaleDoes) {
    LocaleFormats::setCurrent(std::make_shared<MarkedFormats>());
    const struct {
        AppUpdater::Date date;
        const char* text;
    } cases[] = {
        {testNow - 3600s, "at [840]"},
        {testNow - 26h - 28min, "at [day 752]"},
        {testNow - 59s, "just now"},
    };
    for (const auto& c : cases) EXPECT_EQ(AppUpdater::relativeTime(c.date, testNow), c.text);
    LocaleFormats::setCurrent(nullptr);
    EXPECT_EQ(AppUpdater::relativeTime(testNow - 3600s, testNow), "at 14:00");
}

TEST_F(AppUpdaterTimes, TitlesAndSentencesOfEveryStatus) {
    const struct {
        Status status;
        const char* title;
        const char* sentence;
    } cases[] = {
        {Status::upToDate(testNow - 120s), "Check for Updates\u2026",
         "Up to date \u00B7 checked 2 min ago"},
        {Status::updateAvailable("1.5"), "Update to 1.5\u2026", "Version 1.5 is available."},
        {Status::installing("1.5"), "Installing 1.5\u2026", "Installing version 1.5\u2026"},
        {Status::failed("The feed could not be read.", testNow - 5s), "Check for Updates\u2026",
         "Couldn't check just now: The feed could not be read."},
        {Status::notConfigured(), "Check for Updates\u2026",
         "Updates aren't configured for this build."},
        {Status::idle(), "Check for Updates\u2026", "Updates haven't been checked yet."},
        {Status::checking(), "Checking for Updates\u2026", "Checking for updates\u2026"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AppUpdater::menuTitle(c.status), c.title);
        EXPECT_EQ(AppUpdater::statusDescription(c.status, testNow), c.sentence);
    }
}


class AppUpdaterController : public ::testing::Test {
protected:
    std::shared_ptr<AppUpdater> makeUpdater(bool configured = true) {
        BundleInfo bundle{"1.4", "140", "https://updates.example.org/releases.xml", key32,
                          std::nullopt, std::nullopt};
        if (!configured) bundle.updateFeedUrl = "https://updates.murmurline.invalid/releases.xml";
        bundle.productWebsite = website;
        return AppUpdater::create({driver, notices, runtime.clock, runtime.mainLoop,
                                   [this] { return wallNow; }, [bundle] { return bundle; }});
    }

    std::optional<std::string> website;
    ManualRuntime runtime;
    ScriptedUpdateDriver driver;
    RecordingUpdateNotices notices;
    AppUpdater::Date wallNow = testNow;
};

const Driver::Item item15{"150", "1.5", std::nullopt, "https://x.example.org/a.tar.gz", 10, "sig"};
Driver::Error updateError(int code, const char* text = "") {
    return {std::string(Driver::errorDomain), code, text};
}

TEST_F(AppUpdaterController, CallbacksAfterAUserCheckSetTheStatus) {
    using Play = std::function<void(Driver::Delegate&)>;
    const auto cycleEnd = [](std::optional<Driver::Error> error) {
        return Play([error](Driver::Delegate& d) {
            d.didFinishUpdateCycle(Driver::CheckKind::userInitiated, error);
        });
    };
    const Play found = [](Driver::Delegate& d) { d.didFindValidUpdate(item15); };
    const Play install = [](Driver::Delegate& d) {
        d.userDidMakeChoice(Driver::installChoice, item15, Driver::ChoiceState::notDownloaded);
    };
    const Play cancelled = [](Driver::Delegate& d) {
        d.didAbortWithError(updateError(Driver::installationCanceledCode, "Cancelled."));
    };
    const struct {
        const char* name;
        std::vector<Play> script;
        Status expected;
    } cases[] = {
        {"found, then the cycle ends", {found, cycleEnd(std::nullopt)}, Status::updateAvailable("1.5")},
        {"the cycle ends with an error",
         {cycleEnd(Driver::Error{"network", 7, "The feed could not be read."})},
         Status::failed("The feed could not be read.", testNow)},
        {"the cycle ends cleanly", {cycleEnd(std::nullopt)}, Status::upToDate(testNow)},
        {"abort with no update found",
         {[](Driver::Delegate& d) { d.didAbortWithError(updateError(Driver::noUpdateFoundCode)); }},
         Status::upToDate(testNow)},
        {"no update found",
         {[](Driver::Delegate& d) { d.didNotFindUpdate(updateError(Driver::noUpdateFoundCode)); }},
         Status::upToDate(testNow)},
        {"abort with another error",
         {[](Driver::Delegate& d) { d.didAbortWithError({"network", 6, "No route to host."}); }},
         Status::failed("No route to host.", testNow)},
        {"install, then cancelled", {found, install, cancelled, cycleEnd(updateError(4007))},
         Status::updateAvailable("1.5")},
        {"cancelled without installing", {cancelled}, Status::checking()},
        {"install", {found, install}, Status::installing("1.5")},
        {"skip",
         {found, install, [](Driver::Delegate& d) {
              d.userDidMakeChoice(Driver::skipChoice, item15, Driver::ChoiceState::notDownloaded);
          }},
         Status::updateAvailable("1.5")},
        {"an unknown choice",
         {found, [](Driver::Delegate& d) {
              d.userDidMakeChoice(3, item15, Driver::ChoiceState::downloaded);
          }},
         Status::updateAvailable("1.5")},
        {"will install", {[](Driver::Delegate& d) { d.willInstallUpdate(item15); }},
         Status::installing("1.5")},
    };
    for (const auto& c : cases) {
        auto updater = makeUpdater();
        updater->checkForUpdates(nullptr);
        ASSERT_EQ(updater->status(), Status::checking()) << c.name;
        for (const auto& play : c.script) play(*driver.delegate);
        runtime.runUntilIdle();
        EXPECT_EQ(updater->status(), c.expected) << c.name;
    }
}

TEST_F(AppUpdaterController, CheckPassesItsSenderAndActivatesTheApplication) {
    auto updater = makeUpdater();
    EXPECT_EQ(updater->status(), Status::idle());
    int menuItem = 0;
    updater->checkForUpdates(&menuItem);
    ASSERT_EQ(driver.senders.size(), 1u);
    EXPECT_EQ(driver.senders[0], &menuItem);
    EXPECT_EQ(notices.activations, 1);
}

TEST_F(AppUpdaterController, ADriverThatNeverAnswersFailsAfterTheTimeOut) {
    auto updater = makeUpdater();
    updater->checkForUpdates(nullptr);
    runtime.advance(AppUpdater::checkTimeout - milliseconds(1));
    EXPECT_EQ(updater->status(), Status::checking());
    wallNow = testNow + 90s;
    runtime.advance(milliseconds(1));
    EXPECT_EQ(updater->status(),
              Status::failed(std::string(AppUpdater::checkTimedOutMessage), testNow + 90s));
    EXPECT_EQ(AppUpdater::menuTitle(updater->status()), "Check for Updates\u2026");

    // A late end of cycle does not undo the failure.
    driver.delegate->didFinishUpdateCycle(Driver::CheckKind::userInitiated, std::nullopt);
    EXPECT_EQ(updater->status().kind, Status::Kind::failed);
}

TEST_F(AppUpdaterController, AnsweredCheckCancelsItsTimeOut) {
    auto updater = makeUpdater();
    updater->checkForUpdates(nullptr);
    driver.delegate->didFindValidUpdate(item15);
    runtime.advance(AppUpdater::checkTimeout * 2);
    EXPECT_EQ(updater->status(), Status::updateAvailable("1.5"));
}

TEST_F(AppUpdaterController, FailedStartIsShownAsAFailure) {
    driver.startError = Driver::Error{std::string(Driver::errorDomain), 1,
                                      "The update folder could not be created."};
    auto updater = makeUpdater();
    updater->startIfConfigured();
    EXPECT_EQ(updater->status(),
              Status::failed("The update folder could not be created.", testNow));
}

TEST_F(AppUpdaterController, StartsOnceWithOneCanCheckSubscription) {
    driver.canCheck = false;
    auto updater = makeUpdater();
    EXPECT_EQ(driver.starts, 0);
    updater->startIfConfigured();
    updater->startIfConfigured();
    updater->checkForUpdates(nullptr);
    EXPECT_EQ(driver.starts, 1);
    ASSERT_EQ(driver.observers.size(), 1u);
    EXPECT_FALSE(updater->canCheck());
    (*driver.observers[0])(true);
    EXPECT_TRUE(updater->canCheck());

    updater.reset();
    EXPECT_TRUE(driver.observers.empty());
    EXPECT_EQ(driver.delegate, nullptr);
}

TEST_F(AppUpdaterController, UnconfiguredBuildShowsTheNoticeAndNeverStarts) {
    website = "vocalith.example";
    auto updater = makeUpdater(false);
    EXPECT_EQ(updater->status(), Status::notConfigured());
    updater->startIfConfigured();
    updater->checkForUpdates(nullptr);
    EXPECT_EQ(driver.starts, 0);
    EXPECT_TRUE(driver.senders.empty());
    EXPECT_EQ(updater->status(), Status::notConfigured());
    ASSERT_EQ(notices.notices.size(), 1u);
    EXPECT_EQ(notices.notices[0].messageText, "Updates aren\u2019t configured yet");
    EXPECT_EQ(notices.notices[0].informativeText,
              "This build has no update feed. Download new versions of Vocalith from vocalith.example.");
}

TEST_F(AppUpdaterController, NoticeNamesTheBuildsWebSiteOrNone) {
    const struct {
        std::optional<std::string> website;
        const char* sentence;
    } cases[] = {
        {"downloads.vocalith.example", "This build has no update feed. Download new versions of Vocalith from "
                                       "downloads.vocalith.example."},
        {std::nullopt, "This build has no update feed. Download new versions of Vocalith from its web site."},
        {"", "This build has no update feed. Download new versions of Vocalith from its web site."},
        {BundleInfo::main().productWebsite, nullptr},  // this build's own setting
    };
    for (const auto& c : cases) {
        website = c.website;
        notices.notices.clear();
        makeUpdater(false)->checkForUpdates(nullptr);
        ASSERT_EQ(notices.notices.size(), 1u);
        const std::string text = notices.notices[0].informativeText;
        if (c.sentence) {
            EXPECT_EQ(text, c.sentence);
        } else {
            ASSERT_TRUE(c.website.has_value()) << "the build sets no web site";
            EXPECT_NE(text.find("Vocalith from " + *c.website + "."), std::string::npos) << text;
            EXPECT_EQ(text.find("murmurline"), std::string::npos) << text;
        }
    }
}

TEST_F(AppUpdaterController, BuildWithItsPlaceholderSettingsNeverStarts) {
    const BundleInfo own = BundleInfo::main();
    if (!own.updateFeedUrl || !own.updateFeedUrl->ends_with(".invalid/releases.xml"))
        GTEST_SKIP() << "this build was given real update settings";
    // Each placeholder alone keeps the build unconfigured.
    EXPECT_FALSE(AppUpdater::isConfigurationValid(own.updateFeedUrl, key32, false, false));
    EXPECT_FALSE(AppUpdater::isConfigurationValid("https://updates.example.org/releases.xml",
                                                  own.updatePublicKey, false, false));
    auto updater = AppUpdater::create({driver, notices, runtime.clock, runtime.mainLoop});
    EXPECT_EQ(updater->status(), Status::notConfigured());
    updater->startIfConfigured();
    updater->checkForUpdates(nullptr);
    EXPECT_EQ(driver.starts, 0);
    EXPECT_TRUE(driver.senders.empty());
}

TEST_F(AppUpdaterController, RequestDuringASessionSurfacesTheDriversWindowsElseANotice) {
    auto updater = makeUpdater();
    updater->checkForUpdates(nullptr);
    driver.delegate->didFindValidUpdate(item15);
    driver.inProgress = true;

    notices.shownWindows = {{1, "", true}, {2, "update-driver", false}, {3, "update-driver", true}};
    updater->checkForUpdates(nullptr);
    EXPECT_EQ(notices.broughtToFront, std::vector<std::uint64_t>{3});
    EXPECT_TRUE(notices.notices.empty());

    notices.shownWindows = {{1, "", true}, {2, "update-driver", false}};
    updater->checkForUpdates(nullptr);
    ASSERT_EQ(notices.notices.size(), 1u);
    EXPECT_EQ(notices.notices[0],
              (UpdateNotices::Notice{"An update check is already in progress",
                                     "Version 1.5 is available. Wait a moment and try again."}));
    EXPECT_EQ(driver.senders.size(), 1u);
    EXPECT_EQ(updater->status(), Status::updateAvailable("1.5"));
}

}  // namespace
}  // namespace murmurline
