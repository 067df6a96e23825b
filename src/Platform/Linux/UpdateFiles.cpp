#include "Platform/Linux/UpdateFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "Platform/Linux/UpdateError.h"

namespace murmurline {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void failed(const std::string& what, const fs::path& path) {
    throw UpdateError(UpdateError::fileSystem, "The update could not be saved: " + what + " " +
                                                   path.filename().string() + " (" +
                                                   std::strerror(errno) + ").");
}

void syncPath(const fs::path& path, bool folder) {
    const int descriptor =
        ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (folder ? O_DIRECTORY : 0));
    if (descriptor < 0) failed("could not open", path);
    const int result = ::fsync(descriptor);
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
        if (fs::is_regular_file(status)) syncPath(it->path(), false);
        else if (fs::is_directory(status)) syncPath(it->path(), true);
    }
    if (error) {
        errno = error.value();
        failed("could not list", root);
    }
    syncPath(root, true);
}

void UpdateFiles::replaceFile(const fs::path& file, std::string_view bytes) {
    std::string temporary = (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
    const int descriptor = ::mkstemp(temporary.data());
    if (descriptor < 0) failed("could not create", file);
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t put = ::write(descriptor, bytes.data() + written, bytes.size() - written);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) break;
        written += std::size_t(put);
    }
    const bool whole = written == bytes.size() && ::fchmod(descriptor, 0644) == 0 &&
                       ::fsync(descriptor) == 0;
    const int saved = errno;
    ::close(descriptor);
    if (!whole || ::rename(temporary.c_str(), file.c_str()) != 0) {
        const int renameError = whole ? errno : saved;
        ::unlink(temporary.c_str());
        errno = renameError;
        failed("could not write", file);
    }
    syncFolder(file.parent_path());
}

}  // namespace murmurline
