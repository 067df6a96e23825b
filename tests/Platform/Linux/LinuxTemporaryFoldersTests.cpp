/*
 * Checks which folders LinuxTemporaryFolders offers for temporary files, in what order, and which
 * files it deletes from them, using real folders on disk. The tests build folders below a scratch
 * folder, point XDG_RUNTIME_DIR and TMPDIR at them or unset them, and pass a last-resort folder to
 * the constructor. The environment belongs to the whole process, so a Variables object has to be
 * alive while the class is queried. Checks that need a file or folder of another owner run only as
 * root.
 */
#include "Platform/Linux/LinuxTemporaryFolders.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "Support/TemporaryFolder.h"
#include "Support/UnwritableFolder.h"

namespace murmurline {
namespace {

namespace fs = std::filesystem;

// Sets the two variables for one case and puts them back after it.
class Variables {
public:
    Variables(std::optional<fs::path> runtime, std::optional<fs::path> temporary) {
        // The order of the names fixes the meaning of saved_: index 0 is XDG_RUNTIME_DIR and index
        // 1 is TMPDIR, which the destructor relies on.
        for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
            const char* value = std::getenv(name);
            // The text is copied because the setenv calls below may invalidate the pointer from
            // getenv; nullopt keeps an unset variable apart from an empty one.
            saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
        }
        set("XDG_RUNTIME_DIR", runtime);
        set("TMPDIR", temporary);
    }
    ~Variables() {
        set("XDG_RUNTIME_DIR", saved_[0] ? std::optional<fs::path>(*saved_[0]) : std::nullopt);
        set("TMPDIR", saved_[1] ? std::optional<fs::path>(*saved_[1]) : std::nullopt);
    }

private:
    static void set(const char* name, const std::optional<fs::path>& value) {
        if (value) setenv(name, value->c_str(), 1);
        else unsetenv(name);
    }
    std::vector<std::optional<std::string>> saved_;
};

TEST(LinuxTemporaryFolders, TheRuntimeFolderComesFirstAndUnfitFoldersAreLeftOut) {
    TemporaryFolder places;
    const fs::path runtime = places.path() / "runtime";
    const fs::path temporary = places.path() / "tmp";
    fs::create_directories(runtime);
    fs::create_directories(temporary);
    UnwritableFolder readOnly(places.path() / "read-only");
    {
        std::ofstream(places.path() / "a-file");
    }
    const fs::path tmp = places.path() / "last-resort";
    fs::create_directories(tmp);
    // The vectors are compared whole, so order and repeats count: "the same folder twice" expects
    // two entries, not three.
    const struct {
        const char* name;
        std::optional<fs::path> runtime;
        std::optional<fs::path> temporary;
        std::vector<fs::path> usable;
    } cases[] = {
        {"both", runtime, temporary, {runtime, temporary, tmp}},
        {"no runtime folder", std::nullopt, temporary, {temporary, tmp}},
        {"a runtime folder that is missing", places.path() / "gone", temporary, {temporary, tmp}},
        {"a relative runtime folder", fs::path("runtime"), temporary, {temporary, tmp}},
        {"a temporary folder that is missing", runtime, places.path() / "gone", {runtime, tmp}},
        {"a temporary folder that is a file", runtime, places.path() / "a-file", {runtime, tmp}},
        {"a read-only temporary folder", runtime, readOnly.path(), {runtime, tmp}},
        {"the same folder twice", temporary, temporary, {temporary, tmp}},
        {"neither", std::nullopt, std::nullopt, {tmp}},
    };
    for (const auto& c : cases) {
        // A user whom permission bits do not stop could still write there, and {runtime, tmp}
        // would be the wrong answer. Where temporary is nullopt the comparison is false, so that
        // case still runs.
        if (c.temporary == readOnly.path() && !readOnly.isUnwritable()) continue;
        Variables variables(c.runtime, c.temporary);
        EXPECT_EQ(LinuxTemporaryFolders(tmp).usableFolders(), c.usable) << c.name;
    }
}

TEST(LinuxTemporaryFolders, ARuntimeFolderOfAnotherUserIsNoPlaceForThisOnesFiles) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
    TemporaryFolder places;
    const fs::path theirs = places.path() / "theirs";
    fs::create_directories(theirs);
    // Root can write here whoever owns the folder, so ownership is the only thing that can rule it
    // out.
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    Variables variables(theirs, places.path());
    // TMPDIR and the last resort are the same folder here, so one entry remains.
    EXPECT_EQ(LinuxTemporaryFolders(places.path()).usableFolders(), (std::vector<fs::path>{places.path()}));
}

TEST(LinuxTemporaryFolders, RemovesOnlyTheUsersOwnMatchingRegularFiles) {
    TemporaryFolder places;
    const fs::path runtime = places.path() / "runtime";
    const fs::path temporary = places.path() / "tmp";
    fs::create_directories(runtime);
    fs::create_directories(temporary);
    const fs::path outside = places.path() / "outside.left";
    for (const fs::path& file : {runtime / "a.left", temporary / "b.left", runtime / "kept.txt", outside})
        std::ofstream(file) << "x";
    // The link's name satisfies the predicate, so only its file type can save it from removal.
    fs::create_symlink(outside, runtime / "link.left");
    fs::create_directories(temporary / "folder.left");
    const bool root = ::geteuid() == 0;
    if (root) {
        std::ofstream(temporary / "theirs.left") << "x";
        ASSERT_EQ(::chown((temporary / "theirs.left").c_str(), 65534, 65534), 0);
    }

    Variables variables(runtime, temporary);
    const auto removed = LinuxTemporaryFolders(temporary).removeOwnFiles([](std::string_view name) {
        return name.ends_with(".left") && name != "outside.left";
    });
    // One match per folder keeps the expected order certain: the runtime folder is handled first,
    // and the order within a folder does not matter.
    EXPECT_EQ(removed, (std::vector<fs::path>{runtime / "a.left", temporary / "b.left"}));
    EXPECT_FALSE(fs::exists(runtime / "a.left"));
    EXPECT_FALSE(fs::exists(temporary / "b.left"));
    EXPECT_TRUE(fs::exists(runtime / "kept.txt"));
    EXPECT_TRUE(fs::is_symlink(runtime / "link.left")) << "a link is not the user's file";
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_TRUE(fs::is_directory(temporary / "folder.left"));
    if (root) {
        EXPECT_TRUE(fs::exists(temporary / "theirs.left")) << "another user's file";
    }
}

}  // namespace
}  // namespace murmurline
