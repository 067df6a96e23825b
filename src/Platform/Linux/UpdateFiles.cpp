/*
 * Flushes files and folders to the disk and turns a failure into an UpdateError whose reason comes
 * from errno. Syncing a folder or a tree goes through one open-and-fsync helper, while replacing a
 * file is left to DurableFile and only its failed step is translated here.
 */
#include "Platform/Linux/UpdateFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "Base/DurableFile.h"
#include "Platform/Linux/UpdateError.h"

namespace murmurline {
namespace {

namespace fs = std::filesystem;

// Reads errno, so the caller must make sure it still holds the cause.
[[noreturn]] void failed(const std::string& what, const fs::path& path) {
    throw UpdateError(UpdateError::fileSystem, "The update could not be saved: " + what + " " +
                                                   path.filename().string() + " (" +
                                                   std::strerror(errno) + ").");
}

// O_NOFOLLOW makes the open fail when the last part of the path is a link, and O_DIRECTORY when an
// expected folder is something else.
void syncPath(const fs::path& path, bool folder) {
    const int descriptor =
        ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (folder ? O_DIRECTORY : 0));
    if (descriptor < 0) failed("could not open", path);
    const int result = ::fsync(descriptor);
    // Closing may overwrite errno, so the value fsync left is carried across it for the message.
    const int saved = errno;
    ::close(descriptor);
    errno = saved;
    if (result != 0) failed("could not sync", path);
}

}  // namespace

void UpdateFiles::syncFolder(const fs::path& folder) { syncPath(folder, true); }

void UpdateFiles::syncTree(const fs::path& root) {
    std::error_code error;
    // Children first, so that each folder is synced after what it holds.
    for (fs::recursive_directory_iterator it(root, fs::directory_options::none, error), end;
         !error && it != end; it.increment(error)) {
        const auto status = it->symlink_status(error);
        if (error) break;
        // Links and special files are not opened; a link's entry belongs to the folder that holds
        // it.
        if (fs::is_regular_file(status)) syncPath(it->path(), false);
        else if (fs::is_directory(status)) syncPath(it->path(), true);
    }
    if (error) {
        errno = error.value();
        failed("could not list", root);
    }
    // The iterator yields only what lies below root, so root needs a sync of its own.
    syncPath(root, true);
}

void UpdateFiles::replaceFile(const fs::path& file, std::string_view bytes) {
    // The folder is synced as `syncFolder` syncs it: never through a link.
    const auto failure = DurableFile::replace(file, bytes, {.name = {}, .mode = 0644, .folderThroughLink = false});
    if (!failure) return;
    errno = failure->error;
    // No case needs a break, since failed never returns.
    switch (failure->step) {
    case DurableFile::Step::create: failed("could not create", file);
    case DurableFile::Step::write:
    case DurableFile::Step::syncFile:
    case DurableFile::Step::rename: failed("could not write", file);
    case DurableFile::Step::openFolder: failed("could not open", file.parent_path());
    case DurableFile::Step::syncFolder: failed("could not sync", file.parent_path());
    }
}

}  // namespace murmurline
