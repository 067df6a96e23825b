/*
 * Checks which builds count as valid and newer, which installed release may be started, what an
 * install refuses up front, and what tidying leaves behind. The InstalledReleases fixture writes
 * release folders by hand, with a program and a signed record, and can leave out or spoil one part
 * at a time. The `current` link names the release to run, and newerInstalledProgram and
 * tidyVersionsFolder judge it against the records, using the public half of the fixture's key. No
 * test here downloads an archive.
 */
#include "Platform/Linux/UpdateInstaller.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "Platform/Linux/UpdateBuild.h"
#include "Platform/Linux/UpdateError.h"
#include "Platform/Linux/UpdateRelease.h"
#include "Support/TemporaryFolder.h"
#include "Support/UpdateReleases.h"

namespace murmurline {
namespace {

namespace fs = std::filesystem;
using testing::SigningKey;

// A valid build is "0" or up to 18 digits without a leading zero, which fits a signed 64-bit
// integer. The accepted 18-digit number and the refused 19-digit one mark that limit.
TEST(UpdateBuild, OnlyPlainNumbersAreBuildsAndTheyCompareAsNumbers) {
    for (const char* build : {"0", "1", "150", "99999", "123456789012345678"})
        EXPECT_TRUE(UpdateBuild::isValid(build)) << build;
    for (const char* notBuild : {"", "150.0", "150-", "150_", "0150", "0150\n", "150\n", " 150", "1e3", "current",
                                 "-rf", "+", ".", "..", "1.5", "150/..", "1234567890123456789"})
        EXPECT_FALSE(UpdateBuild::isValid(notBuild)) << notBuild;

    // "1000" over "999" would come out wrong as text. An invalid build on either side gives false,
    // so even "151" is not newer than "150.0" or an empty string.
    const struct {
        const char* candidate;
        const char* current;
        bool newer;
    } cases[] = {
        {"151", "150", true},   {"1000", "999", true},   {"150", "150", false}, {"149", "150", false},
        {"99", "100", false},   {"150.0", "150", false}, {"150-", "150", false}, {"150_", "150", false},
        {"0150\n", "150", false}, {"0151", "150", false}, {"151", "150.0", false}, {"151", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UpdateBuild::isNewer(c.candidate, c.current), c.newer) << c.candidate << " over " << c.current;
}

// A versions folder with releases as the installer leaves them: files, program and record.
class InstalledReleases : public ::testing::Test {
protected:
    fs::path versions() const { return folder_.path() / "versions"; }

    // `recordBuild` has three meanings: unset, the record names the folder's own build; empty, no
    // record is written; anything else, the record claims that build whatever the folder is
    // called. A null `signer` means the fixture's key, the one that key() hands out.
    void release(const std::string& folder, bool executable = true, std::optional<std::string> recordBuild = {},
                 const SigningKey* signer = nullptr) {
        fs::create_directories(versions() / folder / "bin");
        const fs::path program = versions() / folder / std::string(UpdateInstaller::executablePath);
        std::ofstream(program) << "#!/bin/sh\n";
        // The owner's execute bit is the one difference between a program that may run and one
        // that may not.
        fs::permissions(program, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
        if (recordBuild && recordBuild->empty()) return;  // no record
        const auto statement = testing::releaseOf(recordBuild.value_or(folder), "v" + folder, "archive of " + folder);
        std::ofstream(versions() / folder / std::string(UpdateRelease::recordFileName))
            << statement.record((signer ? *signer : key_).signRelease(statement));
    }
    void link(const std::string& target) {
        // Creating a link fails if the name is taken. The remove takes away the link and not its
        // target, and does nothing when there is none.
        fs::remove(versions() / "current");
        fs::create_directory_symlink(target, versions() / "current");
    }
    std::string key() const { return key_.publicKeyBase64(); }

    TemporaryFolder folder_;
    SigningKey key_;
};

// Each folder but 150 has one thing that rules it out, so a refusal can be traced to its cause.
// The link is then pointed at them in turn.
TEST_F(InstalledReleases, OnlyANewerReleaseWhoseOwnSignedRecordSaysSoIsRun) {
    SigningKey otherKey;
    release("150");
    release("120");
    release("160", false);
    release("99999", true, "139");        // an old release's record in a folder named newer
    release("170", true, "");             // no record
    release("180", true, std::nullopt, &otherKey);
    // This name has a leading zero, so it is not a valid build.
    fs::create_directories(versions() / "0190" / "bin");
    // A program outside the versions folder, which the case "../elsewhere" tries to reach through
    // the link.
    fs::create_directories(folder_.path() / "elsewhere" / "bin");
    std::ofstream(folder_.path() / "elsewhere" / "bin" / "murmurline") << "";
    // A record altered after it was signed.
    release("200");
    {
        std::ifstream in(versions() / "200" / std::string(UpdateRelease::recordFileName));
        std::string text((std::istreambuf_iterator<char>(in)), {});
        // Swaps 12 characters for 12 and leaves the rest as it was, so the old signature stands
        // beside a changed statement. If the text were not found, replace would throw, and the
        // test could not pass with an unaltered record.
        text.replace(text.find("version v200"), 12, "version v201");
        std::ofstream(versions() / "200" / std::string(UpdateRelease::recordFileName)) << text;
    }

    struct Case {
        const char* link;  // nullptr: no link
        const char* running;
        bool runs;
    } cases[] = {
        {nullptr, "140", false},
        {"150", "140", true},
        {"150", "150", false},
        {"150", "150.0", false},
        {"120", "140", false},
        {"160", "140", false},    // its program is not executable
        {"99999", "140", false},  // its record says 139
        {"170", "140", false},    // no record
        {"180", "140", false},    // signed by another key
        {"200", "140", false},    // its record was altered
        {"0190", "140", false},
        {"210", "140", false},    // nothing there
        {"../elsewhere", "140", false},
        {"/bin", "140", false},
        {".hidden", "140", false},
        {"current", "140", false},
        {"-rf", "140", false},
        {"150.0", "140", false},
    };
    for (const auto& c : cases) {
        // Done by hand and not through link(), because the first case needs the link gone and none
        // put back.
        fs::remove(versions() / "current");
        if (c.link) fs::create_directory_symlink(c.link, versions() / "current");
        const auto program = UpdateInstaller::newerInstalledProgram(versions(), c.running, key());
        EXPECT_EQ(program.has_value(), c.runs) << (c.link ? c.link : "no link") << " over " << c.running;
        // `c.runs` also keeps a null `c.link` out of the path below, since the case without a link
        // expects no program.
        if (program && c.runs) {
            // The path goes through the build's own folder and not through `current`, so it keeps
            // naming the same release if the link is switched later.
            EXPECT_EQ(*program, versions() / c.link / "bin" / "murmurline");
        }
    }
}

TEST_F(InstalledReleases, InstallRefusesAnOlderSignedReleaseBeforeDownloadingIt) {
    // A malformed build in the item gives feedUnreadable, while a malformed running build gives
    // releaseNotNewer: "150" does not count as newer than "150.0".
    const struct {
        const char* build;
        const char* running;
        int code;
    } cases[] = {
        {"139", "140", UpdateError::releaseNotNewer},
        {"140", "140", UpdateError::releaseNotNewer},
        {"150", "150.0", UpdateError::releaseNotNewer},
        {"150.0", "140", UpdateError::feedUnreadable},
        {"current", "140", UpdateError::feedUnreadable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.build);
        const std::string archive = "any archive";
        SoftwareUpdateDriver::Item item{c.build, "1.3.9", std::nullopt,
                                        // Nothing listens here: a download would fail otherwise.
                                        "https://127.0.0.1:9/archive.tar.gz", archive.size(), "",
                                        testing::sha256Hex(archive)};
        // Signed properly with the key the installer is given, so a bad signature cannot be the
        // reason for the refusal.
        item.archiveSignature = key_.signRelease(UpdateRelease::of(item));
        UpdateInstaller installer({versions(), key(), c.running, {}});
        try {
            installer.install(item, nullptr, {});
            ADD_FAILURE() << "installed";
        } catch (const UpdateError& error) {
            EXPECT_EQ(error.code(), c.code) << error.what();
        }
        // The refusal must come before the installer creates anything, the versions folder
        // included.
        EXPECT_FALSE(fs::exists(versions()));
    }
}

TEST_F(InstalledReleases, TidyingKeepsCurrentAndTheReleaseBeforeItAndOnlyOldLeftovers) {
    // One hour ago lies before `startedAt` and marks a leftover as old. A folder made during the
    // test is newer than `startedAt` and so counts as belonging to a running attempt.
    const auto past = std::chrono::system_clock::now() - std::chrono::hours(1);
    const auto startedAt = std::chrono::system_clock::now() - std::chrono::minutes(1);
    // Sets access and modification time in whole seconds. AT_SYMLINK_NOFOLLOW dates the link
    // itself; otherwise `.current-old` would pass its age on to release 120, or fail where there
    // is no 120.
    const auto age = [](const fs::path& path, std::chrono::system_clock::time_point when) {
        const timespec times[2] = {{std::chrono::system_clock::to_time_t(when), 0},
                                   {std::chrono::system_clock::to_time_t(when), 0}};
        ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
    };
    // "Before" is counted from the link and not from the newest: with the link at 130, 120 stays
    // and 150 goes. A running 110 is kept on top of 150 and 130, while 120 goes. If the link's
    // target is not whole, the link moves to the newest whole release, or disappears when there is
    // none.
    const struct {
        const char* name;
        std::vector<std::string> releases;  // whole ones
        std::vector<std::string> broken;    // folders without a record
        const char* link;                   // nullptr: none
        std::string running;                // the running program's folder, or ""
        const char* linkAfter;              // nullptr: none
        std::vector<std::string> kept;
    } cases[] = {
        {"current and the one before", {"120", "130", "140", "150"}, {}, "150", "", "150", {"140", "150"}},
        {"current is not the newest", {"120", "130", "150"}, {}, "130", "", "130", {"120", "130"}},
        {"the running release stays", {"110", "120", "130", "150"}, {}, "150", "110", "150", {"110", "130", "150"}},
        {"a dangling link names the newest whole release", {"120", "130"}, {"140"}, "140", "", "130", {"120", "130"}},
        {"a link to a broken release", {"120"}, {"150"}, "150", "", "120", {"120"}},
        {"no link at all", {"120", "130"}, {}, nullptr, "", "130", {"120", "130"}},
        {"nothing whole", {}, {"150"}, "150", "", nullptr, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case from nothing, since the previous one left releases and leftovers of its
        // own.
        fs::remove_all(versions());
        for (const auto& build : c.releases) release(build);
        for (const auto& build : c.broken) release(build, true, "");
        if (c.link) link(c.link);
        // Leftovers of killed attempts: old ones go, one of an attempt running now stays; a
        // folder without permissions goes too.
        fs::create_directories(versions() / ".staging-old" / "files" / "locked");
        ::chmod((versions() / ".staging-old" / "files" / "locked").c_str(), 0);
        ::chmod((versions() / ".staging-old" / "files").c_str(), 0);
        // Dated last, because creating entries inside a folder renews its modification time. The
        // inner folder lost its permissions before the outer one, since an ordinary user could not
        // reach it afterwards.
        age(versions() / ".staging-old", past);
        fs::create_directories(versions() / ".staging-new");
        fs::create_directory_symlink("120", versions() / ".current-old");
        age(versions() / ".current-old", past);
        fs::create_directories(versions() / "notes");

        // An empty `running` stands for a program outside the versions folder, which protects no
        // release.
        const fs::path running = c.running.empty() ? fs::path("/usr/bin/murmurline")
                                                   : versions() / c.running / "bin" / "murmurline";
        UpdateInstaller::tidyVersionsFolder(versions(), key(), startedAt, running);

        std::vector<std::string> builds;
        for (const auto& entry : fs::directory_iterator(versions())) {
            const auto name = entry.path().filename().string();
            // Drops `current`, `notes` and the staging folders from the list, leaving just the
            // releases.
            if (UpdateBuild::isValid(name)) builds.push_back(name);
        }
        // Directory order is unspecified. Sorting as text is enough because all the builds here
        // have three digits.
        std::sort(builds.begin(), builds.end());
        EXPECT_EQ(builds, c.kept);
        std::error_code none;
        // With an error code, a missing link is reported and not thrown, and the next line turns
        // it into an empty string to compare.
        const auto target = fs::read_symlink(versions() / "current", none);
        EXPECT_EQ(none ? std::string() : target.string(), c.linkAfter ? c.linkAfter : "");
        if (c.linkAfter) {
            // Build "1" is older than all the releases here, so this shows that the link left
            // behind leads to a release that can be started.
            EXPECT_TRUE(UpdateInstaller::newerInstalledProgram(versions(), "1", key()).has_value());
        }
        // symlink_status looks at the entry itself. Plain exists would follow `.current-old` to
        // 120, which tidying may have removed, and report a link still lying there as gone.
        EXPECT_FALSE(fs::exists(fs::symlink_status(versions() / ".staging-old")));
        EXPECT_FALSE(fs::exists(fs::symlink_status(versions() / ".current-old")));
        EXPECT_TRUE(fs::exists(versions() / ".staging-new"));
        EXPECT_TRUE(fs::exists(versions() / "notes")) << "what the installer did not make stays";
    }
}

// Without a key that can check records, no release can be shown to be whole. Tidying must then
// leave the releases and the link alone and clear away just the old staging folder.
TEST_F(InstalledReleases, TidyingWithoutAUsableKeyRemovesOnlyLeftovers) {
    release("120");
    release("130");
    release("150");
    link("150");
    fs::create_directories(versions() / ".staging-old");
    // One second after the start of 1970, which is older than any start time passed below.
    const timespec old[2] = {{1, 0}, {1, 0}};
    ::utimensat(AT_FDCWD, (versions() / ".staging-old").c_str(), old, 0);
    UpdateInstaller::tidyVersionsFolder(versions(), "REPLACE_WITH_BASE64_ED25519_PUBLIC_KEY",
                                        std::chrono::system_clock::now(), "/usr/bin/murmurline");
    // With the link at 150, normal tidying would keep 150 and 130 and remove 120, so 120 is the
    // release whose survival proves the point.
    EXPECT_TRUE(fs::exists(versions() / "120"));
    EXPECT_EQ(fs::read_symlink(versions() / "current"), fs::path("150"));
    EXPECT_FALSE(fs::exists(versions() / ".staging-old"));
}

}  // namespace
}  // namespace murmurline
