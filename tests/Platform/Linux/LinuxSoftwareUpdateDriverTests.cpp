/*
 * Takes the Linux update driver through whole update checks against a loopback https server, with
 * a temporary versions folder where build 140 is current. A test makes a Release and bends parts
 * of it, publish turns it into a signed feed and an archive route, and runCheck starts the driver
 * and pumps the manual loop until the cycle ends. ScriptedWindows plays the user, while
 * RecordingDelegate turns callbacks into strings whose order is compared. Many tests also look at
 * the disk, since a refused update must leave the installed build alone. The delegate and the feed
 * history outlive a single check, so tests that run several reset them where needed.
 */
#include "Platform/Linux/LinuxSoftwareUpdateDriver.h"

#include "Concurrency/ManualExecutor.h"
#include "Platform/Linux/UpdateError.h"
#include "System/AppUpdater.h"
#include "Concurrency/ManualClock.h"
#include "Platform/Linux/UpdateInstaller.h"
#include "Support/BlockingWait.h"
#include "Support/LoopbackHttpServer.h"
#include "Support/ScriptedUpdateDriver.h"
#include "Support/TemporaryFolder.h"
#include "Support/UpdateReleases.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace murmurline {
namespace {

// The checks talk to a real server over the network.
constexpr Patience networkPatience{.limit = std::chrono::seconds(30), .pause = std::chrono::milliseconds(2)};

namespace fs = std::filesystem;
using Item = SoftwareUpdateDriver::Item;
using Error = SoftwareUpdateDriver::Error;

using testing::SigningKey;
using Entry = testing::ArchiveEntry;

std::string tarGz(const std::vector<Entry>& entries, const fs::path& scratch) {
    return testing::packArchive(entries, scratch);
}

// bin/murmurline is the entry a release can't do without; an archive lacking it ends in 3110. The
// symlink stays inside share, so it also covers links that are allowed.
const std::vector<Entry> goodRelease = {
    {"bin", Entry::folder, "", 0755},
    {"bin/murmurline", Entry::file, "#!/bin/sh\necho 1.5\n", 0755},
    {"share/notes.txt", Entry::file, "Release 1.5\n"},
    {"share/latest.txt", Entry::symlink, "notes.txt"},
};

// Every path under `folder` with what it is: the disk as a test compares it.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    // A folder that doesn't exist gives an empty map. Files are told apart by size, not content,
    // and the iterator doesn't descend into linked folders, so current appears as a single entry.
    std::map<std::string, std::string> result;
    if (!fs::exists(folder)) return result;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const auto relative = entry.path().lexically_relative(folder).string();
        // Links have to be tested first because is_directory follows them: current would otherwise
        // show as a folder, and a switch from 140 to 150 would go unseen in its entry.
        if (entry.is_symlink()) result[relative] = "-> " + fs::read_symlink(entry.path()).string();
        else if (entry.is_directory()) result[relative] = "folder";
        else result[relative] = std::to_string(entry.file_size());
    }
    return result;
}

// Answers the found window with a chosen button and can cancel once the download runs.
class ScriptedWindows final : public UpdateWindowPresenter {
public:
    explicit ScriptedWindows(ManualExecutor& loop) : loop_(loop) {}

    void showUpdateFound(const Item& item, std::string_view, std::function<void(int)> answer) override {
        shown.push_back("found " + item.displayVersion);
        // Posting the answer means the driver gets it after showUpdateFound has returned. The
        // choice is copied now, so changing it later doesn't affect an answer already queued.
        loop_.post([answer, choice = choice] { answer(choice); });
    }
    void showNoUpdate(std::string_view version) override {
        shown.push_back("up to date " + std::string(version));
    }
    void showError(std::string_view message) override { shown.push_back("error " + std::string(message)); }
    void showRestartNeeded(std::string_view message) override {
        shown.push_back("restart " + std::string(message));
    }
    void showProgress(const Item&, std::function<void()> cancel) override {
        shown.push_back("progress");
        cancel_ = std::move(cancel);
    }
    void setProgress(std::uint64_t, std::uint64_t) override {
        // Emptying cancel_ before calling it limits the cancellation to once per showProgress,
        // even if more progress arrives or the call leads back here.
        if (cancelOnProgress && cancel_) std::exchange(cancel_, nullptr)();
    }
    void closeProgress() override { shown.push_back("progress closed"); }

    int choice = SoftwareUpdateDriver::installChoice;
    bool cancelOnProgress = false;
    std::vector<std::string> shown;

private:
    ManualExecutor& loop_;
    std::function<void()> cancel_;
};

class RecordingDelegate final : public SoftwareUpdateDriver::Delegate {
public:
    void didFindValidUpdate(const Item& item) override { events.push_back("found " + item.displayVersion); }
    // Finding nothing isn't an error for the cycle: an older build records "not found 1001" and
    // then "end ok".
    void didNotFindUpdate(const Error& error) override {
        events.push_back("not found " + std::to_string(error.code));
    }
    void didAbortWithError(const Error& error) override {
        events.push_back("abort " + std::to_string(error.code));
        messages.push_back(error.localizedDescription);
    }
    void didFinishUpdateCycle(SoftwareUpdateDriver::CheckKind,
                              const std::optional<Error>& error) override {
        events.push_back("end " + (error ? std::to_string(error->code) : std::string("ok")));
        // Counted apart from the events so that runCheck can wait for the end and notice a second
        // one.
        ++cycleEnds;
    }
    void userDidMakeChoice(int choice, const Item&, SoftwareUpdateDriver::ChoiceState) override {
        events.push_back("choice " + std::to_string(choice));
    }
    void willInstallUpdate(const Item& item) override { events.push_back("install " + item.displayVersion); }

    std::vector<std::string> events;
    std::vector<std::string> messages;
    int cycleEnds = 0;
};

// A release server over https with a certificate this test alone trusts, and an installed
// build 140 that every refusal must leave as it is.
class UpdateDriverFixture : public ::testing::Test {
public:
    UpdateDriverFixture()
        : identity_(LoopbackHttpServer::TlsIdentity::generate(scratch_.path())), server_(identity_) {
        fs::create_directories(versions() / "140" / "bin");
        std::ofstream(versions() / "140" / "bin" / "murmurline") << "#!/bin/sh\necho 1.4\n";
        // The target is relative to the link's own folder, so read_symlink gives plain 140 and
        // tests can compare it with a bare name.
        fs::create_directory_symlink("140", versions() / "current");
    }

    fs::path versions() const { return scratch_.path() / "data" / "murmurline" / "versions"; }
    // Lies outside data, so the snapshots taken of data don't include the record of feeds already
    // seen.
    fs::path historyFile() const { return scratch_.path() / "state" / "update-feed"; }

    // What the feed announces; the signature is over the statement of what was signed,
    // which is what is announced unless a case says otherwise.
    struct Release {
        std::string build = "150";
        std::string version = "1.5";
        std::string archive;
        // Left empty, length and digest are computed from the archive. A value set here is
        // announced instead and, unless signedRelease or signature is set too, is also what gets
        // signed.
        std::optional<std::uint64_t> announcedLength;
        std::optional<std::string> announcedDigest;
        std::optional<UpdateRelease> signedRelease;
        // Goes into the feed as it stands, so signedRelease has no effect when this is set.
        std::optional<std::string> signature;
        std::string url;
    };

    // The url stays the same whatever build a test sets later, and matches the route publish adds.
    Release release(const std::vector<Entry>& entries = goodRelease) {
        Release r;
        r.archive = tarGz(entries, scratch_.path());
        r.url = server_.baseUrl() + "/murmurline-150.tar.gz";
        return r;
    }

    // Length and digest are worked out here and not in release(), so later changes to the archive
    // are picked up and announced correctly unless a test has pinned the old values.
    std::string itemXml(const Release& r) const {
        const std::uint64_t length = r.announcedLength.value_or(r.archive.size());
        const std::string digest = r.announcedDigest.value_or(testing::sha256Hex(r.archive));
        const UpdateRelease signedOne = r.signedRelease.value_or(UpdateRelease{r.build, r.version, length, digest});
        return "<item><mm:version>" + r.build + "</mm:version><mm:shortVersionString>" + r.version +
               "</mm:shortVersionString><enclosure url=\"" + r.url + "\" length=\"" +
               std::to_string(length) + "\" mm:sha256=\"" + digest + "\" mm:edSignature=\"" +
               r.signature.value_or(key_.signRelease(signedOne)) + "\"/></item>";
    }
    static std::string feedXml(const std::string& items) {
        return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
               "<rss version=\"2.0\" xmlns:mm=\"urn:murmurline:update\"><channel>" + items +
               "</channel></rss>";
    }
    // Serves the archive at its fixed path even when r.url points elsewhere. Cases that swap a
    // response have to do so after this call, or it would put the ordinary one back.
    void publish(const Release& r) {
        publishFeed(feedXml(itemXml(r)));
        server_.route("/murmurline-150.tar.gz", {200, r.archive, {}, {}, {}, false});
    }
    // Signs the exact text it serves, whether or not the driver's settings ask for a signed feed.
    // feed_ keeps that text so a case can sign a slightly different one.
    void publishFeed(const std::string& feed) {
        feed_ = feed;
        server_.route("/releases.xml", {200, feed, {}, {}, {}, false});
        server_.route("/releases.xml.sig", {200, key_.signBase64(feed) + "\n", {}, {}, {}, false});
    }

    LinuxSoftwareUpdateDriver::Settings settings() {
        LinuxSoftwareUpdateDriver::Settings s;
        s.feedUrl = server_.baseUrl() + "/releases.xml";
        s.publicKey = key_.publicKeyBase64();
        s.currentBuild = "140";
        s.currentDisplayVersion = "1.4";
        s.systemVersion = "12";
        s.versionsFolder = versions();
        s.feedHistoryFile = historyFile();
        s.transfer.certificateAuthorities = identity_.certificate;
        s.transfer.connectTimeout = std::chrono::seconds(5);
        s.transfer.stallTimeout = std::chrono::seconds(10);
        // Records the program instead of starting it. relaunchStarts_ is read at the time of the
        // call, and the fixture has to outlive the driver because the lambda holds this.
        s.relaunch = [this](const fs::path& program) {
            relaunched_.push_back(program);
            return relaunchStarts_;
        };
        return s;
    }

    // Runs one check to its end of cycle; the network is real, so this waits for it.
    void runCheck(LinuxSoftwareUpdateDriver& driver) {
        // cycleEnds has to be 0 on entry, or the wait below ends at once; tests that check
        // repeatedly put a new delegate_ in place first. A failed assertion leaves only runCheck,
        // and the caller goes on.
        driver.setDelegate(&delegate_);
        ASSERT_EQ(driver.startUpdater(), std::nullopt);
        driver.checkForUpdates(nullptr);
        // The transfer takes real time while the driver's work is queued on the manual loop, so
        // the loop is pumped between looks at the counter, for up to 30 seconds.
        eventually([&] { return delegate_.cycleEnds != 0; }, [&] { return loop_.runUntilIdle() > 0; }, networkPatience);
        // One more drain lets a late second end of cycle arrive, which the count of exactly 1
        // would then catch.
        loop_.runUntilIdle();
        ASSERT_EQ(delegate_.cycleEnds, 1) << "the check did not end";
    }

    // Declaration order matters: identity_ is generated in scratch_, server_ is built from
    // identity_, and windows_ refers to loop_. Destruction runs the other way round.
    TemporaryFolder scratch_;
    LoopbackHttpServer::TlsIdentity identity_;
    LoopbackHttpServer server_;
    SigningKey key_;
    ManualExecutor loop_;
    ScriptedWindows windows_{loop_};
    RecordingDelegate delegate_;
    std::vector<fs::path> relaunched_;
    bool relaunchStarts_ = true;
    std::string feed_;
};

TEST_F(UpdateDriverFixture, GoodUpdateInstallsBesideTheRunningOneAndSwitchesTheLink) {
    publish(release());
    LinuxSoftwareUpdateDriver driver(settings(), loop_, windows_);
    runCheck(driver);

    EXPECT_EQ(delegate_.events,
              (std::vector<std::string>{"found 1.5", "choice 1", "install 1.5", "end ok"}));
    EXPECT_EQ(fs::read_symlink(versions() / "current"), fs::path("150"));
    // Reading this path follows two links, current and latest.txt, so it covers both the switch
    // and the link unpacked from the archive.
    std::ifstream notes(versions() / "current" / "share" / "latest.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(notes), {}), "Release 1.5\n");
    EXPECT_TRUE(fs::exists(versions() / "140" / "bin" / "murmurline"));
    // The new program is started by way of the current link, not through the 150 folder.
    EXPECT_EQ(relaunched_, std::vector<fs::path>{versions() / "current" / "bin" / "murmurline"});
    const auto left = snapshot(versions());
    // Paths are relative to the versions folder, so this looks at dot names on its top level only.
    for (const auto& [path, kind] : left)
        EXPECT_FALSE(path.starts_with(".")) << "staging left behind: " << path;
    EXPECT_TRUE(driver.canCheckForUpdates());
    EXPECT_FALSE(driver.sessionInProgress());
}

// The accepting half of signed feeds: publish serves a matching signature with a trailing newline,
// which the driver has to put up with. The refusing half is the 3007 case in the next test.
TEST_F(UpdateDriverFixture, SignedFeedIsCheckedBeforeItIsRead) {
    auto s = settings();
    s.requiresSignedFeed = true;
    s.verifiesBeforeExtraction = true;
    publish(release());
    LinuxSoftwareUpdateDriver driver(s, loop_, windows_);
    runCheck(driver);
    EXPECT_EQ(fs::read_symlink(versions() / "current"), fs::path("150"));
}

// The expected events show when a refusal came. Without a found event the feed itself was turned
// down; found and choice before the abort put it after the user agreed. Builds 139 and 140 aren't
// newer than the installed 140, so they end with ok and not with an error.
TEST_F(UpdateDriverFixture, EveryRefusalHasItsOwnErrorAndChangesNothing) {
    // Lies outside the fixture's own folder and is the target of the absolute path and the outward
    // link; it has to be empty after each case.
    TemporaryFolder plainScratch;
    LoopbackHttpServer plainServer;
    SigningKey otherKey;
    const struct {
        const char* name;
        std::function<void(UpdateDriverFixture&, LinuxSoftwareUpdateDriver::Settings&)> arrange;
        std::vector<std::string> events;
    } cases[] = {
        {"a tampered byte",
         [](UpdateDriverFixture& f, auto&) {
             auto r = f.release();
             // Pinned before the byte changes, otherwise itemXml would hash the altered archive
             // and the download would match. The signature covers this digest, so the item is
             // offered and fails only once the archive has been fetched.
             r.announcedDigest = testing::sha256Hex(r.archive);
             r.archive[r.archive.size() / 2] ^= 0x01;
             f.publish(r);
         },
         {"found 1.5", "choice 1", "abort 3104", "end 3104"}},
        // Signatures are checked as the feed is read, so these are never offered.
        {"a wrong key",
         [&otherKey](UpdateDriverFixture& f, auto& s) {
             f.publish(f.release());
             // The feed stays signed with key_; only the key the driver holds is different.
             s.publicKey = otherKey.publicKeyBase64();
         },
         {"abort 3104", "end 3104"}},
        {"a truncated signature",
         [](UpdateDriverFixture& f, auto&) {
             auto r = f.release();
             // Cutting the text to 80 characters leaves an incomplete signature, which has its own
             // code, 3103, apart from the 3104 for one that doesn't match.
             r.signature = f.key_.signRelease(testing::releaseOf("150", "1.5", r.archive)).substr(0, 80);
             f.publish(r);
         },
         {"abort 3103", "end 3103"}},
        {"an archive longer than announced",
         [](UpdateDriverFixture& f, auto&) {
             auto r = f.release();
             // The shortened length is signed with the rest, so the item is offered; the server
             // then has one byte more to send than was announced.
             r.announcedLength = r.archive.size() - 1;
             f.publish(r);
         },
         {"found 1.5", "choice 1", "abort 3101", "end 3101"}},
        {"an http enclosure",
         [&plainServer](UpdateDriverFixture& f, auto&) {
             auto r = f.release();
             r.url = plainServer.baseUrl() + "/murmurline-150.tar.gz";
             f.publish(r);
         },
         {"abort 3003", "end 3003"}},
        {"a redirect to http",
         [&plainServer](UpdateDriverFixture& f, auto&) {
             auto r = f.release();
             r.url = f.server_.baseUrl() + "/moved.tar.gz";
             f.publish(r);
             f.server_.route("/moved.tar.gz", LoopbackHttpServer::Response::redirect(
                                                  plainServer.baseUrl() + "/murmurline-150.tar.gz"));
             // The plain server really has the archive, so following the redirect would find it;
             // what ends the check is the step from https to http.
             plainServer.route("/murmurline-150.tar.gz", {200, r.archive, {}, {}, {}, false});
         },
         {"found 1.5", "choice 1", "abort 3004", "end 3004"}},
        {"an older build",
         [](UpdateDriverFixture& f, auto&) {
             auto r = f.release();
             r.build = "139";
             f.publish(r);
         },
         {"not found 1001", "end ok"}},
        {"the same build",
         [](UpdateDriverFixture& f, auto&) {
             auto r = f.release();
             r.build = "140";
             f.publish(r);
         },
         {"not found 1001", "end ok"}},
        {"a feed over the cap",
         [](UpdateDriverFixture& f, auto&) {
             f.publish(f.release());
             // Replaces the feed that publish set up. The spaces come to 1 << 20 = 1,048,576 bytes
             // and the two tags add 11.
             f.publishFeed("<rss>" + std::string(1u << 20, ' ') + "</rss>");
         },
         {"abort 3005", "end 3005"}},
        {"a feed whose signature does not match",
         [](UpdateDriverFixture& f, auto& s) {
             f.publish(f.release());
             s.requiresSignedFeed = true;
             s.verifiesBeforeExtraction = true;
             // Signed by the right key, but over the feed plus one space, so only the match with
             // the served text fails. feed_ was filled by the publish above.
             f.server_.route("/releases.xml.sig",
                             {200, f.key_.signBase64(f.feed_ + " "), {}, {}, {}, false});
         },
         {"abort 3007", "end 3007"}},
        {"an entry with ../",
         [](UpdateDriverFixture& f, auto&) {
             auto entries = goodRelease;
             // The first .. cancels share, and the other two climb two levels above the folder the
             // release is unpacked in.
             entries.push_back({"share/../../../escaped.txt", Entry::file, "out"});
             f.publish(f.release(entries));
         },
         {"found 1.5", "choice 1", "abort 3106", "end 3106"}},
        {"an absolute path",
         [&plainScratch](UpdateDriverFixture& f, auto&) {
             auto entries = goodRelease;
             entries.push_back({(plainScratch.path() / "escaped.txt").string(), Entry::file, "out"});
             f.publish(f.release(entries));
         },
         {"found 1.5", "choice 1", "abort 3107", "end 3107"}},
        {"a link leaving the folder",
         [&plainScratch](UpdateDriverFixture& f, auto&) {
             auto entries = goodRelease;
             // Order counts: the link comes first, so a driver that created it would write the
             // next entry into plainScratch.
             entries.push_back({"share/outside", Entry::symlink, plainScratch.path().string()});
             entries.push_back({"share/outside/escaped.txt", Entry::file, "out"});
             f.publish(f.release(entries));
         },
         {"found 1.5", "choice 1", "abort 3108", "end 3108"}},
        {"a relative link climbing out",
         [](UpdateDriverFixture& f, auto&) {
             auto entries = goodRelease;
             // Read from share, the first .. reaches the release's own folder and the other three
             // climb above it.
             entries.push_back({"share/up", Entry::symlink, "../../../.."});
             f.publish(f.release(entries));
         },
         {"found 1.5", "choice 1", "abort 3108", "end 3108"}},
        {"a release without the program",
         [](UpdateDriverFixture& f, auto&) {
             f.publish(f.release({{"share/notes.txt", Entry::file, "Release 1.5\n"}}));
         },
         {"found 1.5", "choice 1", "abort 3110", "end 3110"}},
        {"cancelled during the download",
         [](UpdateDriverFixture& f, auto&) {
             auto r = f.release();
             f.publish(r);
             f.server_.route("/murmurline-150.tar.gz", {200, r.archive, {}, {}, 10, false});
             // ScriptedWindows then cancels at the first progress report.
             f.windows_.cancelOnProgress = true;
         },
         {"found 1.5", "choice 1", "abort 4007", "end 4007"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        delegate_ = RecordingDelegate();
        windows_.cancelOnProgress = false;
        // With a mark of 150 left by an earlier case, builds 139 and 140 would count as a feed
        // going backwards and end in 3008 instead of 1001.
        fs::remove(historyFile());
        auto s = settings();
        c.arrange(*this, s);
        const auto before = snapshot(scratch_.path() / "data");
        {
            // The inner scope destroys the driver before the disk is compared, so whatever its
            // destructor does is covered too.
            LinuxSoftwareUpdateDriver driver(s, loop_, windows_);
            runCheck(driver);
        }
        EXPECT_EQ(delegate_.events, c.events);
        EXPECT_EQ(snapshot(scratch_.path() / "data"), before);
        EXPECT_EQ(fs::read_symlink(versions() / "current"), fs::path("140"));
        EXPECT_TRUE(snapshot(plainScratch.path()).empty());
        EXPECT_FALSE(fs::exists(scratch_.path() / "escaped.txt"));
        EXPECT_FALSE(fs::exists(scratch_.path() / "data" / "escaped.txt"));
        EXPECT_TRUE(relaunched_.empty());
    }
}

// runCheck isn't used here because it insists that startUpdater succeeds. The first case keeps the
// fixture's valid key, so the missing start is its only difference from a working setup.
TEST_F(UpdateDriverFixture, ChecksOfADriverThatIsNotRunningEndOnce) {
    const struct {
        const char* name;
        bool start;
        std::string key;
        std::vector<std::string> events;
    } cases[] = {
        {"never started", false, "", {"abort 2001", "end 2001"}},
        {"started with a placeholder key", true, "REPLACE_ME", {"abort 2001", "end 2001"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingDelegate delegate;
        auto s = settings();
        if (!c.key.empty()) s.publicKey = c.key;
        LinuxSoftwareUpdateDriver driver(s, loop_, windows_);
        driver.setDelegate(&delegate);
        if (c.start) {
            const auto error = driver.startUpdater();
            ASSERT_TRUE(error.has_value());
            EXPECT_EQ(error->code, UpdateError::invalidSettings);
        }
        driver.checkForUpdates(nullptr);
        // Even a check that fails at once reports through the loop, so a caller isn't called back
        // while still inside checkForUpdates.
        EXPECT_TRUE(delegate.events.empty()) << "a callback arrived inside the call";
        loop_.runUntilIdle();
        EXPECT_EQ(delegate.events, c.events);
        EXPECT_FALSE(driver.canCheckForUpdates());
    }
    EXPECT_TRUE(server_.requests().empty());
}

// Build, version, length and digest are signed as one statement, so announcing a different value
// for one of them ends in 3104 while the feed is read. Hence the same two events in each case and
// no request for the archive.
TEST_F(UpdateDriverFixture, WhatTheKeyDidNotSignIsRefusedBeforeAnythingIsDownloaded) {
    SigningKey otherKey;
    const std::string oldArchive = tarGz({{"bin/murmurline", Entry::file, "#!/bin/sh\necho 1.3.9\n", 0755}},
                                         scratch_.path());
    const struct {
        const char* name;
        std::function<void(Release&)> alter;
    } cases[] = {
        {"a build the signature does not cover",
         [](Release& r) {
             // Ties the signature to the genuine statement, while the announced build moves away
             // from it on the next line.
             r.signedRelease = testing::releaseOf("150", "1.5", r.archive);
             r.build = "99999";
         }},
        {"a version the signature does not cover",
         [](Release& r) {
             r.signedRelease = testing::releaseOf("150", "1.5", r.archive);
             r.version = "9.9";
         }},
        {"an old signed release announced under a newer build",
         [&oldArchive](Release& r) {
             // Length and digest of the old archive do match this statement; what differs is build
             // 139 and version 1.3.9, announced as 99999 and 1.5.
             r.signedRelease = testing::releaseOf("139", "1.3.9", oldArchive);
             r.archive = oldArchive;
             r.build = "99999";
         }},
        {"another archive's digest under the signature",
         [&oldArchive](Release& r) {
             r.signedRelease = testing::releaseOf("150", "1.5", r.archive);
             r.announcedDigest = testing::sha256Hex(oldArchive);
         }},
        {"another length under the signature",
         [](Release& r) {
             r.signedRelease = testing::releaseOf("150", "1.5", r.archive);
             r.announcedLength = r.archive.size() + 1;
         }},
        {"a signature of the archive bytes alone",
         [this](Release& r) { r.signature = key_.signBase64(r.archive); }},
        {"a statement signed by another key",
         [&otherKey](Release& r) { r.signature = otherKey.signRelease(testing::releaseOf("150", "1.5", r.archive)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        delegate_ = RecordingDelegate();
        fs::remove(historyFile());
        auto r = release();
        // Has to run before publish, where itemXml computes the signature from the altered fields.
        c.alter(r);
        publish(r);
        const auto before = snapshot(scratch_.path() / "data");
        {
            LinuxSoftwareUpdateDriver driver(settings(), loop_, windows_);
            runCheck(driver);
        }
        EXPECT_EQ(delegate_.events, (std::vector<std::string>{"abort 3104", "end 3104"}));
        EXPECT_TRUE(server_.requestsFor("/murmurline-150.tar.gz").empty());
        EXPECT_EQ(snapshot(scratch_.path() / "data"), before);
        // Had 99999 been recorded, later genuine feeds announcing 150 would count as older and end
        // in 3008.
        EXPECT_FALSE(fs::exists(historyFile())) << "an unsigned build raised the feed's mark";
        EXPECT_TRUE(relaunched_.empty());
    }
}

TEST_F(UpdateDriverFixture, InstalledReleaseKeepsItsSignedRecordAndIsHandedOverTo) {
    publish(release());
    LinuxSoftwareUpdateDriver driver(settings(), loop_, windows_);
    runCheck(driver);
    ASSERT_EQ(fs::read_symlink(versions() / "current"), fs::path("150"));
    // The record lies inside the 150 folder and is read against the public key, so an installed
    // release can be checked again without the feed.
    const auto record = UpdateRelease::readRecord(versions() / "150" / std::string(UpdateRelease::recordFileName),
                                                  key_.publicKeyBase64());
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->build, "150");
    EXPECT_EQ(record->version, "1.5");
    // Seen from build 140, 150 is newer, and its program is named by its own folder and not
    // through current.
    EXPECT_EQ(UpdateInstaller::newerInstalledProgram(versions(), "140", key_.publicKeyBase64()),
              std::optional<fs::path>(versions() / "150" / "bin" / "murmurline"));
}

TEST_F(UpdateDriverFixture, FeedOlderThanOneSeenBeforeIsRefusedSignedOrNot) {
    // Each check gets a new driver, so the memory of earlier feeds has to come from the history
    // file.
    const auto check = [&](bool signedFeed) {
        delegate_ = RecordingDelegate();
        auto s = settings();
        s.requiresSignedFeed = s.verifiesBeforeExtraction = signedFeed;
        LinuxSoftwareUpdateDriver driver(s, loop_, windows_);
        runCheck(driver);
        return delegate_.events;
    };
    // Skipping leaves 140 installed, which shows that seeing 150 is enough to set the mark; it
    // needn't be installed.
    windows_.choice = SoftwareUpdateDriver::skipChoice;
    auto newest = release();
    publish(newest);
    EXPECT_EQ(check(false), (std::vector<std::string>{"found 1.5", "choice 0", "end ok"}));

    // Genuinely signed, each of them, and all older than what was seen.
    auto older = release();
    // Newer than the installed 140 but below the 150 already seen, so the installed build alone
    // gives no reason to refuse it.
    older.build = "145";
    older.version = "1.4.5";
    const struct {
        const char* name;
        std::string items;
    } replays[] = {
        {"an older release alone", itemXml(older)},
        {"no release at all", ""},
    };
    for (const auto& replay : replays)
        for (const bool signedFeed : {false, true}) {
            SCOPED_TRACE(std::string(replay.name) + (signedFeed ? ", signed feed" : ", unsigned feed"));
            // publishFeed signs the replayed feed correctly, so the signed runs fail on age and
            // not on the signature. A feed without items counts as older too.
            publishFeed(feedXml(replay.items));
            EXPECT_EQ(check(signedFeed), (std::vector<std::string>{"abort 3008", "end 3008"}));
        }

    // The feed seen before, and anything newer, still reads.
    publishFeed(feedXml(itemXml(older) + itemXml(newest)));
    // A feed that reaches the mark is accepted, 150 against 150, and the older item listed ahead
    // of it doesn't get in the way.
    EXPECT_EQ(check(true), (std::vector<std::string>{"found 1.5", "choice 0", "end ok"}));
    EXPECT_EQ(fs::read_symlink(versions() / "current"), fs::path("140"));
}

TEST_F(UpdateDriverFixture, RelaunchThatFailsEndsInAReadableFailureWithTheCommandsBack) {
    publish(release());
    // The installation itself goes through; only the start of the new program reports failure.
    relaunchStarts_ = false;
    LinuxSoftwareUpdateDriver driver(settings(), loop_, windows_);
    ManualClock clock;
    RecordingUpdateNotices notices;
    // AppUpdater stands between the test and the driver here, so the end is watched through
    // sessionInProgress and not through delegate_. The bundle repeats the feed address and key of
    // the driver's settings, and the wall clock is fixed at one hour past the epoch.
    const auto updater = AppUpdater::create(
        {driver, notices, clock, loop_, [] { return std::chrono::system_clock::time_point(std::chrono::hours(1)); },
         [this] {
             BundleInfo bundle;
             bundle.updateFeedUrl = server_.baseUrl() + "/releases.xml";
             bundle.updatePublicKey = key_.publicKeyBase64();
             return bundle;
         }});
    updater->startIfConfigured();
    updater->checkForUpdates(nullptr);
    eventually([&] { return !driver.sessionInProgress(); }, [&] { return loop_.runUntilIdle() > 0; }, networkPatience);
    loop_.runUntilIdle();

    // One start was attempted and current already points at 150, so the status is failed although
    // the update is on disk. The message therefore asks for a reopen and not for another download.
    EXPECT_EQ(relaunched_.size(), 1u);
    EXPECT_EQ(fs::read_symlink(versions() / "current"), fs::path("150"));
    const std::string message = "Version 1.5 is installed; quit and reopen Vocalith to finish.";
    EXPECT_EQ(updater->status().kind, AppUpdater::Status::Kind::failed);
    EXPECT_EQ(updater->status().message, message);
    // The menu shows its usual title and checking is possible again, so the failed relaunch
    // doesn't leave the updater stuck in a session.
    EXPECT_EQ(AppUpdater::menuTitle(updater->status()), "Check for Updates\u2026");
    EXPECT_TRUE(updater->canCheck());
    EXPECT_FALSE(driver.sessionInProgress());
    EXPECT_EQ(windows_.shown.back(), "restart " + message);
}

}  // namespace
}  // namespace murmurline
