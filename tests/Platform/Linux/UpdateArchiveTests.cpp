/*
 * Packs small archives with awkward contents and checks how UpdateArchive::extract treats them:
 * the modes it sets, the entries it refuses and with which code, and what it still accepts at its
 * limits. The fixture packs the entries, works out a byte budget from the packed file's size,
 * extracts into an emptied folder and turns a thrown UpdateError into a return value. The budget
 * stays in the fixture, so a test reads it after unpack, next to the size of what reached the
 * disk.
 */
#include "Platform/Linux/UpdateArchive.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Platform/Linux/UpdateError.h"
#include "Support/TemporaryFolder.h"
#include "Support/UpdateReleases.h"

namespace murmurline {
namespace {

namespace fs = std::filesystem;
using Entry = testing::ArchiveEntry;

// Unpacks `entries`, packed as a publisher would, into a fresh folder under the fixture.
class HostileArchives : public ::testing::Test {
protected:
    // Gives nullopt on success and the error's code on refusal; an exception of another type
    // escapes and fails the test.
    std::optional<UpdateError::Code> unpack(const std::vector<Entry>& entries) {
        // Tests call this in a loop and then measure the folder, so files of an earlier case must
        // not be counted again.
        fs::remove_all(destination());
        fs::create_directories(destination());
        const fs::path file = folder_.path() / "release.tar.gz";
        std::ofstream(file, std::ios::binary) << testing::packArchive(entries, folder_.path());
        // Set before extract runs, so the budget is known even when extract throws.
        budget_ = UpdateArchive::budgetFor(fs::file_size(file));
        try {
            UpdateArchive::extract(file, destination(), {});
        } catch (const UpdateError& error) {
            return error.code();
        }
        return std::nullopt;
    }
    fs::path destination() const { return folder_.path() / "files"; }
    // What the files unpacked claim to hold, holes included.
    std::uint64_t unpackedBytes() const {
        std::uint64_t total = 0;
        for (const auto& entry : fs::recursive_directory_iterator(destination()))
            if (entry.is_regular_file() && !entry.is_symlink()) total += entry.file_size();
        return total;
    }
    static mode_t modeOf(const fs::path& path) {
        struct stat info {};
        ::lstat(path.c_str(), &info);
        // The mask keeps the setuid, setgid and sticky bits, so a 04755 would not pass for 0755.
        return info.st_mode & 07777;
    }

    TemporaryFolder folder_;
    std::uint64_t budget_ = 0;
};

// Joins `depth` copies of `name` with slashes: nested(3) is "d/d/d", and nested(6, 200 letters) is
// 6 * 200 + 5 = 1205 characters long, though no single name in it exceeds 255.
std::string nested(std::size_t depth, const std::string& name = "d") {
    std::string path;
    for (std::size_t i = 0; i < depth; ++i) path += (i ? "/" : "") + name;
    return path;
}

TEST_F(HostileArchives, ModesAreTheInstallersWhateverTheArchiveSays) {
    ASSERT_EQ(unpack({{"bin", Entry::folder, "", 0},
                      {"bin/murmurline", Entry::file, "#!/bin/sh\n", 04777},
                      {"share", Entry::folder, "", 0777},
                      {"share/notes.txt", Entry::file, "notes", 0},
                      {"share/locked", Entry::folder, "", 0}}),
              std::nullopt);
    const struct {
        const char* path;
        mode_t mode;
    } cases[] = {
        {"bin", 0755}, {"share", 0755}, {"share/locked", 0755}, {"bin/murmurline", 0755}, {"share/notes.txt", 0644},
    };
    for (const auto& c : cases) EXPECT_EQ(modeOf(destination() / c.path), c.mode) << c.path;
}

TEST_F(HostileArchives, WhatWouldPassTheCapsIsRefusedBeforeItIsWritten) {
    // One part is 1 MiB, but 64 of them make 64 MiB, twice the 32 MiB that the budget is checked
    // to stay under. The limit therefore has to hold for the running total and not just for one
    // entry.
    const std::string zeros(1 << 20, '\0');
    std::vector<Entry> bomb{{"bin", Entry::folder, "", 0755}};
    for (int i = 0; i < 64; ++i) bomb.push_back({"bin/part" + std::to_string(i), Entry::file, zeros});
    const struct {
        const char* name;
        std::vector<Entry> entries;
        UpdateError::Code code;
    } cases[] = {
        {"a sparse entry standing for 100 GB",
         {{"bin/murmurline", Entry::sparse, "#!/bin/sh\n", 0755, std::int64_t(100) << 30}},
         UpdateError::archiveTooLarge},
        {"one entry over the budget", {{"blob", Entry::file, std::string(20 << 20, '\0')}}, UpdateError::archiveTooLarge},
        {"many small entries over the budget together", bomb, UpdateError::archiveTooLarge},
        {"a path longer than any release's",
         {{nested(6, std::string(200, 'n')), Entry::file, "x"}}, UpdateError::entryUnsupported},
        {"a name longer than a file system takes", {{std::string(256, 'n'), Entry::file, "x"}},
         UpdateError::entryUnsupported},
        {"a tree deeper than any release's", {{nested(UpdateArchive::maximumDepth + 1), Entry::file, "x"}},
         UpdateError::entryUnsupported},
        {"a link target longer than any release's",
         {{"link", Entry::symlink, nested(6, std::string(200, 'n'))}}, UpdateError::linkLeavesFolder},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(unpack(c.entries), std::optional(c.code));
        // The right code is not enough: whatever was written before the refusal must also fit the
        // budget.
        EXPECT_LE(unpackedBytes(), budget_);
        EXPECT_LT(budget_, 32u << 20) << "a small archive gets a small budget";
    }
}

TEST_F(HostileArchives, AReleaseAtTheCapsUnpacks) {
    // These sit exactly on the limits whose next step up is refused above: maximumDepth against
    // maximumDepth + 1, and 255 characters against 256.
    const struct {
        const char* name;
        std::vector<Entry> entries;
    } cases[] = {
        {"a tree as deep as allowed", {{nested(UpdateArchive::maximumDepth), Entry::file, "x"}}},
        {"a name as long as allowed", {{std::string(255, 'n'), Entry::file, "x"}}},
        {"a sparse entry within the budget", {{"bin/murmurline", Entry::sparse, "#!/bin/sh\n", 0755, 1 << 20}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(unpack(c.entries), std::nullopt);
        EXPECT_GT(unpackedBytes(), 0u);
    }
}

}  // namespace
}  // namespace murmurline
