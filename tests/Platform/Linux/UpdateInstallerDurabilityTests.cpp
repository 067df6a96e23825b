/*
 * Checks the order in which an install makes its files durable: the tree is synced, renamed into
 * place, and the versions folder is synced after that rename and again after the link's. Wrappers
 * for fsync, rename and renameat2 write a line to a shared journal and pass the call on to the C
 * library. The test switches the journal on around one install from a local HTTPS server, then
 * searches the recorded lines. Their positions in the list stand for the order of the calls, so
 * the wrappers must all write the same format.
 */
#include "Platform/Linux/UpdateInstaller.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Linux/UpdateRelease.h"
#include "Support/LoopbackHttpServer.h"
#include "Support/TemporaryFolder.h"
#include "Support/UpdateReleases.h"

// This test program stands in front of the C library for the calls that make a file durable
// or move it, and keeps the order in which the installer made them.
namespace {

// Guards the pointer and the list behind it, since an intercepted call may come from any thread.
std::mutex journalLock;
// Null means that nothing is recorded; the wrappers then just pass calls through.
std::vector<std::string>* journal = nullptr;

void note(std::string line) {
    std::lock_guard lock(journalLock);
    if (journal) journal->push_back(std::move(line));
}

// Asks the kernel which path the descriptor stands for at this moment. readlink adds no
// terminating zero, so the string is built from the returned length.
std::string pathOf(int descriptor) {
    char target[4096];
    const ssize_t length = ::readlink(("/proc/self/fd/" + std::to_string(descriptor)).c_str(), target, sizeof target);
    return length > 0 ? std::string(target, std::size_t(length)) : std::string("?");
}

// RTLD_NEXT finds the definition that comes after this program's own. A plain call by name would
// land in the wrapper again and recurse without end.
template <typename Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

// Noted before the real call, so a line shows that a sync was asked for, not that it succeeded.
extern "C" int fsync(int descriptor) {
    static const auto real = next<int (*)(int)>("fsync");
    note("sync " + pathOf(descriptor));
    return real(descriptor);
}

// A failed rename moved nothing and is left out, so it cannot be mistaken for the step that put
// the tree in place.
extern "C" int rename(const char* from, const char* to) noexcept {
    static const auto real = next<int (*)(const char*, const char*)>("rename");
    const int result = real(from, to);
    if (result == 0) note(std::string("rename ") + from + " " + to);
    return result;
}

// Written in the same form as rename, so the search below finds either. The folder descriptors are
// not recorded, and a relative path would appear as it was passed.
extern "C" int renameat2(int fromFolder, const char* from, int toFolder, const char* to, unsigned flags) noexcept {
    static const auto real = next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
    const int result = real(fromFolder, from, toFolder, to, flags);
    if (result == 0) note(std::string("rename ") + from + " " + to);
    return result;
}

namespace murmurline {
namespace {

namespace fs = std::filesystem;
using Entry = testing::ArchiveEntry;

TEST(UpdateInstallerDurability, TheTreeIsOnTheDiskBeforeItIsRenamedAndTheFolderAfter) {
    TemporaryFolder scratch;
    const auto identity = LoopbackHttpServer::TlsIdentity::generate(scratch.path());
    LoopbackHttpServer server(identity);
    testing::SigningKey key;
    // The paths read from /proc have their links resolved, so the expected ones must be canonical
    // too, or equal folders would compare as different text.
    const fs::path versions = fs::canonical(scratch.path()) / "versions";
    const std::string archive = testing::packArchive({{"bin", Entry::folder, "", 0755},
                                                      {"bin/murmurline", Entry::file, "#!/bin/sh\n", 0755},
                                                      {"share/notes.txt", Entry::file, "Release 1.5\n"},
                                                      {"share/latest.txt", Entry::symlink, "notes.txt"}},
                                                     scratch.path());
    server.route("/release.tar.gz", {200, archive, {}, {}, {}, false});
    SoftwareUpdateDriver::Item item{"150", "1.5", std::nullopt, server.baseUrl() + "/release.tar.gz",
                                    archive.size(), "", testing::sha256Hex(archive)};
    // The signature covers the release described by the item, so the other fields have to be
    // filled in first.
    item.archiveSignature = key.signRelease(UpdateRelease::of(item));
    UpdateInstaller::Options options{versions, key.publicKeyBase64(), "140", {}};
    // The server's certificate was generated for this test, so the transfer has to be told to
    // accept it.
    options.transfer.certificateAuthorities = identity.certificate;

    // Twice: a first install, and a second over the same build's folder.
    for (const char* round : {"first", "again"}) {
        SCOPED_TRACE(round);
        std::vector<std::string> calls;
        {
            std::lock_guard lock(journalLock);
            journal = &calls;
        }
        UpdateInstaller(options).install(item, nullptr, {});
        {
            // `calls` dies at the end of the round, so the pointer must be cleared before then.
            std::lock_guard lock(journalLock);
            journal = nullptr;
        }

        // The rename that put the tree in place, and where the tree lived before it.
        const std::string target = (versions / "150").string();
        std::size_t placed = calls.size();
        std::string staged;
        for (std::size_t i = 0; i < calls.size(); ++i) {
            // The leading space makes the whole second path match, not just the end of a longer
            // one.
            const std::string suffix = " " + target;
            if (calls[i].starts_with("rename ") && calls[i].ends_with(suffix)) {
                placed = i;
                // Cuts out the source path: 7 is the length of "rename ". For "rename A /v/150"
                // that is 15 - 7 - 7 = 1 character, "A".
                staged = calls[i].substr(7, calls[i].size() - 7 - suffix.size());
                break;
            }
        }
        ASSERT_LT(placed, calls.size()) << "the tree was never renamed into place";
        const auto syncedBefore = [&](const std::string& path, std::size_t end) {
            for (std::size_t i = 0; i < end; ++i)
                if (calls[i] == "sync " + path) return true;
            return false;
        };
        for (const auto& entry : fs::recursive_directory_iterator(versions / "150")) {
            // A link has no contents of its own to sync; its entry belongs to the folder that
            // holds it, which is checked.
            if (entry.is_symlink()) continue;
            const auto relative = entry.path().lexically_relative(versions / "150").string();
            EXPECT_TRUE(syncedBefore(staged + "/" + relative, placed)) << relative << " was not synced first";
        }
        // The iterator visits what is inside the tree but not its root, so the root needs its own
        // check.
        EXPECT_TRUE(syncedBefore(staged, placed)) << "the tree's own folder";

        std::size_t linked = calls.size();
        // Without a break this keeps the last switch of the link, and starting at `placed` ignores
        // one made before the tree was there.
        for (std::size_t i = placed; i < calls.size(); ++i)
            if (calls[i].starts_with("rename ") && calls[i].ends_with(" " + (versions / "current").string())) linked = i;
        ASSERT_LT(linked, calls.size()) << "the link was never switched";
        const auto syncedBetween = [&](std::size_t from, std::size_t end) {
            for (std::size_t i = from; i < end; ++i)
                if (calls[i] == "sync " + versions.string()) return true;
            return false;
        };
        // Two separate syncs are needed, because the first cannot cover a link that is renamed
        // later.
        EXPECT_TRUE(syncedBetween(placed + 1, linked)) << "the versions folder after the tree's rename";
        EXPECT_TRUE(syncedBetween(linked + 1, calls.size())) << "the versions folder after the link's rename";
    }
    EXPECT_EQ(fs::read_symlink(versions / "current"), fs::path("150"));
}

}  // namespace
}  // namespace murmurline
