/*
 * Checks that a file is put in place whole, that a failure names its step and errno, and that
 * temporaries are removed or kept as each entry point requires. The program defines its own fsync,
 * rename and renameat, which forward to the C library and note calls while a journal is set. The
 * ordering tests point that global journal at a local vector around a single call, then compare
 * the entries. The other tests look at the folder afterwards, with real failures provoked by a
 * directory in the way, a file size limit, a symbolic link or a missing folder.
 */
#include "Base/DurableFile.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Support/TemporaryFolder.h"

// This test program stands in front of the C library for the calls that make a file durable
// or move it, and keeps the order in which they were made.
namespace {

// Null means that calls pass through unrecorded. A test that sets it must clear it before its
// vector goes out of scope.
std::vector<std::string>* journal = nullptr;

// Asks Linux which path the descriptor has at this moment, so a file synced before its rename
// appears under its temporary name. readlink adds no terminating zero, hence the string is built
// from the returned length.
std::string pathOf(int descriptor) {
    char target[4096];
    const ssize_t length = ::readlink(("/proc/self/fd/" + std::to_string(descriptor)).c_str(), target,
                                      sizeof target);
    return length > 0 ? std::string(target, std::size_t(length)) : std::string("?");
}

template <typename Function>
Function next(const char* name) {
    // RTLD_NEXT skips this program's own definition and finds the one after it. Looking the name
    // up from the start would find the wrapper again and recurse without end.
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fsync(int descriptor) {
    static const auto real = next<int (*)(int)>("fsync");
    // Noted before the call and whatever its result, unlike the renames below, which are noted
    // only once they have succeeded.
    if (journal) journal->push_back("sync " + pathOf(descriptor));
    return real(descriptor);
}

extern "C" int rename(const char* from, const char* to) noexcept {
    static const auto real = next<int (*)(const char*, const char*)>("rename");
    const int result = real(from, to);
    if (journal && result == 0) journal->push_back(std::string("rename ") + from + " " + to);
    return result;
}

extern "C" int renameat(int fromFolder, const char* from, int toFolder, const char* to) noexcept {
    static const auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
    const int result = real(fromFolder, from, toFolder, to);
    // The source gets its folder's path in front, while the target stays as passed. A commit
    // therefore shows a bare target name in the journal.
    if (journal && result == 0) journal->push_back("rename " + pathOf(fromFolder) + "/" + from + " " + to);
    return result;
}

namespace murmurline {
namespace {

namespace fs = std::filesystem;
using Step = DurableFile::Step;

// A file that cannot be opened also gives an empty string, so the tests compare with text that is
// not empty.
std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void put(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The iterator also lists names that start with a dot, so a forgotten temporary would show up
// here.
std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

mode_t modeOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    // Drops the file type and keeps the permission bits with setuid, setgid and sticky.
    return status.st_mode & 07777;
}

// Sets the umask for one test and puts the old one back.
class Umask {
public:
    // Setting a umask returns the old one, which is the only way this call offers to read it. The
    // mask belongs to the whole process, so it has to be put back even when a test returns early.
    explicit Umask(mode_t mask) : previous_(::umask(mask)) {}
    ~Umask() { ::umask(previous_); }

private:
    mode_t previous_;
};

// The two ways to name the temporary: an empty name asks for a fresh one, any other is used as
// given. Tests that loop over both expect the same outcome from either.
const struct {
    const char* what;
    DurableFile::Temporary temporary;
} temporaries[] = {
    {"a fresh name", {"", 0600}},
    {"a given name", {".defaults.json.incomplete", 0644}},
};

class DurableFileTest : public testing::Test {
protected:
    TemporaryFolder folder_;
    // Built from folder_, so it must be declared after it.
    fs::path file_ = folder_.path() / "defaults.json";
};

TEST_F(DurableFileTest, ReplacesTheWholeFileAndLeavesNoTemporary) {
    for (const auto& t : temporaries) {
        // The old content is longer than the new, so writing over it in place without truncating
        // would leave a tail.
        put(file_, "an older and longer content");
        EXPECT_EQ(DurableFile::replace(file_, "new", t.temporary), std::nullopt) << t.what;
        EXPECT_EQ(contents(file_), "new") << t.what;
        EXPECT_EQ(namesIn(folder_.path()), std::set<std::string>{"defaults.json"}) << t.what;
    }
}

TEST_F(DurableFileTest, AFreshNameGetsExactlyTheModeAGivenOneTheModeLessTheUmask) {
    // With mask 027, mode 0644 becomes 0640 for a given name, as for any ordinary creation. A
    // fresh name ends up with 0644 despite the mask.
    const Umask mask(027);
    EXPECT_EQ(DurableFile::replace(file_, "x", {"", 0644}), std::nullopt);
    EXPECT_EQ(modeOf(file_), 0644u);
    EXPECT_EQ(DurableFile::replace(file_, "x", {"", 0600}), std::nullopt);
    EXPECT_EQ(modeOf(file_), 0600u);
    EXPECT_EQ(DurableFile::replace(file_, "x", {".defaults.json.incomplete", 0644}), std::nullopt);
    EXPECT_EQ(modeOf(file_), 0640u);
}

TEST_F(DurableFileTest, AFailedRenameRemovesTheTemporaryAndLeavesWhatStoodThere) {
    for (const auto& t : temporaries) {
        // A file cannot be renamed onto a directory, so everything up to the rename succeeds and
        // that step fails with EISDIR.
        fs::create_directory(file_);
        put(file_ / "inside", "kept");
        const auto failure = DurableFile::replace(file_, "new", t.temporary);
        ASSERT_NE(failure, std::nullopt) << t.what;
        EXPECT_EQ(failure->step, Step::rename) << t.what;
        EXPECT_EQ(failure->error, EISDIR) << t.what;
        EXPECT_EQ(namesIn(folder_.path()), std::set<std::string>{"defaults.json"}) << t.what;
        EXPECT_EQ(contents(file_ / "inside"), "kept") << t.what;
        fs::remove_all(file_);
    }
}

TEST_F(DurableFileTest, AFailedWriteRemovesTheTemporaryAndLeavesTheOldFile) {
    put(file_, "old");
    // A file size limit makes the write fail part way, as a full disk would.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    // With the signal ignored, writing past the limit comes back as EFBIG instead of ending the
    // process.
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
    for (const auto& t : temporaries) {
        rlimit small = limit;
        // Only the soft limit is lowered, so it may be raised again without privileges. Of the 100
        // bytes, 4 fit.
        small.rlim_cur = 4;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        const auto failure = DurableFile::replace(file_, std::string(100, 'n'), t.temporary);
        // Put back before the results are checked: the limit holds for the whole process, and a
        // failing ASSERT returns from the test.
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
        ASSERT_NE(failure, std::nullopt) << t.what;
        EXPECT_EQ(failure->step, Step::write) << t.what;
        EXPECT_EQ(failure->error, EFBIG) << t.what;
        EXPECT_EQ(contents(file_), "old") << t.what;
        EXPECT_EQ(namesIn(folder_.path()), std::set<std::string>{"defaults.json"}) << t.what;
    }
    std::signal(SIGXFSZ, previous);
}

TEST_F(DurableFileTest, AGivenNameNeverWritesThroughALinkLeftThere) {
    const fs::path elsewhere = folder_.path() / "elsewhere";
    put(elsewhere, "not ours");
    // The link stands exactly where the temporary is to be created. Following it would overwrite
    // the file it points to.
    fs::create_symlink(elsewhere, folder_.path() / ".defaults.json.incomplete");
    const auto failure = DurableFile::replace(file_, "new", {".defaults.json.incomplete", 0644});
    ASSERT_NE(failure, std::nullopt);
    EXPECT_EQ(failure->step, Step::create);
    EXPECT_EQ(failure->error, ELOOP);
    EXPECT_EQ(contents(elsewhere), "not ours");
    // The link itself is gone after the failure, its target is untouched and no new file was made.
    EXPECT_EQ(namesIn(folder_.path()), std::set<std::string>{"elsewhere"});
}

TEST_F(DurableFileTest, AMissingFolderFailsAtTheCreation) {
    for (const auto& t : temporaries) {
        const auto failure = DurableFile::replace(folder_.path() / "missing" / "defaults.json", "new", t.temporary);
        ASSERT_NE(failure, std::nullopt) << t.what;
        EXPECT_EQ(failure->step, Step::create) << t.what;
        EXPECT_EQ(failure->error, ENOENT) << t.what;
    }
}

TEST_F(DurableFileTest, AFolderReachedThroughALinkIsSyncedOnlyWhereThatIsAllowed) {
    fs::create_directory(folder_.path() / "real");
    fs::create_directory_symlink(folder_.path() / "real", folder_.path() / "link");
    const fs::path file = folder_.path() / "link" / "update-feed";
    // The fourth field decides whether the folder may be a symbolic link when it is opened for its
    // sync. The temporary and the rename work through the link in both cases.
    EXPECT_EQ(DurableFile::replace(file, "150\n", {"", 0644, true}), std::nullopt);
    const auto failure = DurableFile::replace(file, "151\n", {"", 0644, false});
    // A failure at this step does not mean that the old content still stands, so a caller must
    // look at the step before drawing that conclusion.
    ASSERT_NE(failure, std::nullopt);
    EXPECT_EQ(failure->step, Step::openFolder);
    EXPECT_EQ(failure->error, ENOTDIR);
    // The folder's sync comes after the rename: the file is in place.
    EXPECT_EQ(contents(folder_.path() / "real" / "update-feed"), "151\n");
}

TEST_F(DurableFileTest, TheBytesReachTheDiskBeforeTheRenameAndTheFolderAfterIt) {
    for (const auto& t : temporaries) {
        std::vector<std::string> calls;
        journal = &calls;
        const auto failure = DurableFile::replace(file_, "new", t.temporary);
        // Cleared before the assertions, since one that fails returns and would leave the pointer
        // aimed at a dead vector.
        journal = nullptr;
        ASSERT_EQ(failure, std::nullopt) << t.what;
        ASSERT_EQ(calls.size(), 3u) << t.what;
        // The entry reads "rename", source, target. Dropping the first word and cutting at the
        // next space leaves the source, which works as long as its path has no space.
        const std::string renamed = calls[1].substr(std::string("rename ").size());
        const std::string temporary = renamed.substr(0, renamed.find(' '));
        EXPECT_EQ(calls[0], "sync " + temporary) << t.what;
        EXPECT_EQ(calls[1], "rename " + temporary + " " + file_.string()) << t.what;
        EXPECT_EQ(calls[2], "sync " + folder_.path().string()) << t.what;
        // The temporary must share the target's folder: a rename cannot cross file systems, and
        // the one folder sync then covers both names.
        EXPECT_EQ(fs::path(temporary).parent_path(), folder_.path()) << t.what;
        if (!t.temporary.name.empty())
            EXPECT_EQ(fs::path(temporary).filename(), t.temporary.name);
        else
            EXPECT_TRUE(fs::path(temporary).filename().string().starts_with(".defaults.json.")) << temporary;
    }
}

// The caller's own temporary, written over time, then committed.
class DurableFileCommitTest : public DurableFileTest {
protected:
    // Prepares what commit expects: an open folder, a written temporary that is still open, and a
    // companion file beside it.
    void SetUp() override {
        folderDescriptor_ = ::open(folder_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(folderDescriptor_, 0);
        put(folder_.path() / ".model.safetensors.source", "https://hub/model.safetensors");
        descriptor_ = ::openat(folderDescriptor_, temporaryName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(descriptor_, 0);
        ASSERT_EQ(::write(descriptor_, "weights", 7), 7);
    }
    // Commit closes descriptor_ itself, after success and after a failed rename alike, so only the
    // folder is left to close.
    void TearDown() override { ::close(folderDescriptor_); }

    const std::string temporaryName = ".model.safetensors.incomplete";
    int folderDescriptor_ = -1;
    int descriptor_ = -1;
};

TEST_F(DurableFileCommitTest, SyncsRenamesRemovesTheCompanionAndSyncsTheFolderInThatOrder) {
    std::vector<std::string> calls;
    journal = &calls;
    const auto failure = DurableFile::commit(folderDescriptor_, descriptor_, temporaryName, "model.safetensors",
                                             ".model.safetensors.source");
    journal = nullptr;
    EXPECT_EQ(failure, std::nullopt);
    const std::string temporary = (folder_.path() / temporaryName).string();
    // The journal covers syncs and renames; the companion's removal shows in the folder listing
    // below.
    EXPECT_EQ(calls, (std::vector<std::string>{"sync " + temporary, "rename " + temporary + " model.safetensors",
                                               "sync " + folder_.path().string()}));
    EXPECT_EQ(contents(folder_.path() / "model.safetensors"), "weights");
    EXPECT_EQ(namesIn(folder_.path()), std::set<std::string>{"model.safetensors"});
    // F_GETFD gives -1 for a descriptor that is no longer open.
    EXPECT_EQ(::fcntl(descriptor_, F_GETFD), -1) << "the descriptor is closed";
}

TEST_F(DurableFileCommitTest, AFailedRenameKeepsTheTemporaryAndTheCompanion) {
    fs::create_directory(folder_.path() / "model.safetensors");
    put(folder_.path() / "model.safetensors" / "inside", "kept");
    const auto failure = DurableFile::commit(folderDescriptor_, descriptor_, temporaryName, "model.safetensors",
                                             ".model.safetensors.source");
    ASSERT_NE(failure, std::nullopt);
    EXPECT_EQ(failure->step, Step::rename);
    EXPECT_EQ(failure->error, EISDIR);
    // Unlike replace, commit keeps the temporary when the rename fails, so the bytes the caller
    // gathered are not lost and the companion still goes with them.
    EXPECT_EQ(contents(folder_.path() / temporaryName), "weights");
    EXPECT_EQ(namesIn(folder_.path()),
              (std::set<std::string>{"model.safetensors", temporaryName, ".model.safetensors.source"}));
    EXPECT_EQ(::fcntl(descriptor_, F_GETFD), -1) << "the descriptor is closed";
}

}  // namespace
}  // namespace murmurline
