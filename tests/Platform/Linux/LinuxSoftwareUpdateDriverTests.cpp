#include "Platform/Linux/LinuxSoftwareUpdateDriver.h"

#include "Concurrency/ManualExecutor.h"
#include "Platform/Linux/UpdateError.h"
#include "Support/LoopbackHttpServer.h"
#include "Support/TemporaryFolder.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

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

namespace fs = std::filesystem;
using Item = SoftwareUpdateDriver::Item;
using Error = SoftwareUpdateDriver::Error;

// An Ed25519 key pair of the test's own.
class SigningKey {
public:
    SigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {}
    ~SigningKey() { EVP_PKEY_free(key_); }
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;

    std::string publicKeyBase64() const {
        unsigned char raw[32];
        std::size_t length = sizeof raw;
        EVP_PKEY_get_raw_public_key(key_, raw, &length);
        return base64(std::string(reinterpret_cast<char*>(raw), length));
    }
    std::string signBase64(const std::string& data) const {
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        unsigned char signature[64];
        std::size_t length = sizeof signature;
        EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key_);
        EVP_DigestSign(context, signature, &length,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size());
        EVP_MD_CTX_free(context);
        return base64(std::string(reinterpret_cast<char*>(signature), length));
    }
    static std::string base64(const std::string& bytes) {
        std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
        const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                           reinterpret_cast<const unsigned char*>(bytes.data()),
                                           int(bytes.size()));
        text.resize(std::size_t(length));
        return text;
    }

private:
    EVP_PKEY* key_;
};

struct Entry {
    std::string path;
    enum Kind { file, folder, symlink, hardlink } kind = file;
    std::string content;  // a file's bytes, a link's target
    int mode = 0644;
};

// A gzip-compressed tar archive of `entries`, as bytes.
std::string tarGz(const std::vector<Entry>& entries, const fs::path& scratch) {
    const fs::path file = scratch / "packed.tar.gz";
    archive* writer = archive_write_new();
    archive_write_add_filter_gzip(writer);
    archive_write_set_format_pax_restricted(writer);
    archive_write_open_filename(writer, file.c_str());
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path.c_str());
        archive_entry_set_perm(entry, e.mode);
        switch (e.kind) {
            case Entry::file:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_size(entry, la_int64_t(e.content.size()));
                break;
            case Entry::folder: archive_entry_set_filetype(entry, AE_IFDIR); break;
            case Entry::symlink:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_symlink(entry, e.content.c_str());
                break;
            case Entry::hardlink:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_hardlink(entry, e.content.c_str());
                break;
        }
        archive_write_header(writer, entry);
        if (e.kind == Entry::file) archive_write_data(writer, e.content.data(), e.content.size());
        archive_entry_free(entry);
    }
    archive_write_close(writer);
    archive_write_free(writer);
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    fs::remove(file);
    return bytes;
}

const std::vector<Entry> goodRelease = {
    {"bin", Entry::folder, "", 0755},
    {"bin/murmurline", Entry::file, "#!/bin/sh\necho 1.5\n", 0755},
    {"share/notes.txt", Entry::file, "Release 1.5\n"},
    {"share/latest.txt", Entry::symlink, "notes.txt"},
};

// Every path under `folder` with what it is: the disk as a test compares it.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    std::map<std::string, std::string> result;
    if (!fs::exists(folder)) return result;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const auto relative = entry.path().lexically_relative(folder).string();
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
        loop_.post([answer, choice = choice] { answer(choice); });
    }
    void showNoUpdate(std::string_view version) override {
        shown.push_back("up to date " + std::string(version));
    }
    void showError(std::string_view message) override { shown.push_back("error " + std::string(message)); }
    void showProgress(const Item&, std::function<void()> cancel) override {
        shown.push_back("progress");
        cancel_ = std::move(cancel);
    }
    void setProgress(std::uint64_t, std::uint64_t) override {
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
        fs::create_directory_symlink("140", versions() / "current");
    }

    fs::path versions() const { return scratch_.path() / "data" / "murmurline" / "versions"; }

    struct Release {
        std::string build = "150";
        std::string archive;
        std::optional<std::uint64_t> announcedLength;
        std::optional<std::string> signature;
        std::string url;
    };

    Release release(const std::vector<Entry>& entries = goodRelease) {
        Release r;
        r.archive = tarGz(entries, scratch_.path());
        r.url = server_.baseUrl() + "/murmurline-150.tar.gz";
        return r;
    }

    void publish(const Release& r) {
        const std::string feed =
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<rss version=\"2.0\" xmlns:mm=\"urn:murmurline:update\"><channel><item>"
            "<mm:version>" + r.build + "</mm:version><mm:shortVersionString>1.5</mm:shortVersionString>"
            "<enclosure url=\"" + r.url + "\" length=\"" +
            std::to_string(r.announcedLength.value_or(r.archive.size())) + "\" mm:edSignature=\"" +
            r.signature.value_or(key_.signBase64(r.archive)) + "\"/></item></channel></rss>";
        publishFeed(feed);
        server_.route("/murmurline-150.tar.gz", {200, r.archive, {}, {}, {}, false});
    }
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
        s.transfer.certificateAuthorities = identity_.certificate;
        s.transfer.connectTimeout = std::chrono::seconds(5);
        s.transfer.stallTimeout = std::chrono::seconds(10);
        s.relaunch = [this](const fs::path& program) { relaunched_.push_back(program); };
        return s;
    }

    // Runs one check to its end of cycle; the network is real, so this waits for it.
    void runCheck(LinuxSoftwareUpdateDriver& driver) {
        driver.setDelegate(&delegate_);
        ASSERT_EQ(driver.startUpdater(), std::nullopt);
        driver.checkForUpdates(nullptr);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (delegate_.cycleEnds == 0 && std::chrono::steady_clock::now() < deadline) {
            if (loop_.runUntilIdle() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        loop_.runUntilIdle();
        ASSERT_EQ(delegate_.cycleEnds, 1) << "the check did not end";
    }

    TemporaryFolder scratch_;
    LoopbackHttpServer::TlsIdentity identity_;
    LoopbackHttpServer server_;
    SigningKey key_;
    ManualExecutor loop_;
    ScriptedWindows windows_{loop_};
    RecordingDelegate delegate_;
    std::vector<fs::path> relaunched_;
    std::string feed_;
};

TEST_F(UpdateDriverFixture, GoodUpdateInstallsBesideTheRunningOneAndSwitchesTheLink) {
    publish(release());
    LinuxSoftwareUpdateDriver driver(settings(), loop_, windows_);
    runCheck(driver);

    EXPECT_EQ(delegate_.events,
              (std::vector<std::string>{"found 1.5", "choice 1", "install 1.5", "end ok"}));
    EXPECT_EQ(fs::read_symlink(versions() / "current"), fs::path("150"));
    std::ifstream notes(versions() / "current" / "share" / "latest.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(notes), {}), "Release 1.5\n");
    EXPECT_TRUE(fs::exists(versions() / "140" / "bin" / "murmurline"));
    EXPECT_EQ(relaunched_, std::vector<fs::path>{versions() / "current" / "bin" / "murmurline"});
    const auto left = snapshot(versions());
    for (const auto& [path, kind] : left)
        EXPECT_FALSE(path.starts_with(".")) << "staging left behind: " << path;
    EXPECT_TRUE(driver.canCheckForUpdates());
    EXPECT_FALSE(driver.sessionInProgress());
}

TEST_F(UpdateDriverFixture, SignedFeedIsCheckedBeforeItIsRead) {
    auto s = settings();
    s.requiresSignedFeed = true;
    s.verifiesBeforeExtraction = true;
    publish(release());
    LinuxSoftwareUpdateDriver driver(s, loop_, windows_);
    runCheck(driver);
    EXPECT_EQ(fs::read_symlink(versions() / "current"), fs::path("150"));
}

TEST_F(UpdateDriverFixture, EveryRefusalHasItsOwnErrorAndChangesNothing) {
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
             r.signature = f.key_.signBase64(r.archive);
             r.archive[r.archive.size() / 2] ^= 0x01;
             f.publish(r);
         },
         {"found 1.5", "choice 1", "abort 3104", "end 3104"}},
        {"a wrong key",
         [&otherKey](UpdateDriverFixture& f, auto& s) {
             f.publish(f.release());
             s.publicKey = otherKey.publicKeyBase64();
         },
         {"found 1.5", "choice 1", "abort 3104", "end 3104"}},
        {"a truncated signature",
         [](UpdateDriverFixture& f, auto&) {
             auto r = f.release();
             r.signature = f.key_.signBase64(r.archive).substr(0, 80);
             f.publish(r);
         },
         {"found 1.5", "choice 1", "abort 3103", "end 3103"}},
        {"an archive longer than announced",
         [](UpdateDriverFixture& f, auto&) {
             auto r = f.release();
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
             f.publishFeed("<rss>" + std::string(1u << 20, ' ') + "</rss>");
         },
         {"abort 3005", "end 3005"}},
        {"a feed whose signature does not match",
         [](UpdateDriverFixture& f, auto& s) {
             f.publish(f.release());
             s.requiresSignedFeed = true;
             s.verifiesBeforeExtraction = true;
             f.server_.route("/releases.xml.sig",
                             {200, f.key_.signBase64(f.feed_ + " "), {}, {}, {}, false});
         },
         {"abort 3007", "end 3007"}},
        {"an entry with ../",
         [](UpdateDriverFixture& f, auto&) {
             auto entries = goodRelease;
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
             entries.push_back({"share/outside", Entry::symlink, plainScratch.path().string()});
             entries.push_back({"share/outside/escaped.txt", Entry::file, "out"});
             f.publish(f.release(entries));
         },
         {"found 1.5", "choice 1", "abort 3108", "end 3108"}},
        {"a relative link climbing out",
         [](UpdateDriverFixture& f, auto&) {
             auto entries = goodRelease;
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
             f.windows_.cancelOnProgress = true;
         },
         {"found 1.5", "choice 1", "abort 4007", "end 4007"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        delegate_ = RecordingDelegate();
        windows_.cancelOnProgress = false;
        auto s = settings();
        c.arrange(*this, s);
        const auto before = snapshot(scratch_.path() / "data");
        {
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
        EXPECT_TRUE(delegate.events.empty()) << "a callback arrived inside the call";
        loop_.runUntilIdle();
        EXPECT_EQ(delegate.events, c.events);
        EXPECT_FALSE(driver.canCheckForUpdates());
    }
    EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace murmurline
