#include "Platform/Linux/LinuxTemporaryFolders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace murmurline {
namespace {

std::optional<std::filesystem::path> fromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    // A relative value would move with the working folder; the variables are absolute by
    // definition, so anything else is ignored.
    if (value == nullptr || *value != '/') return std::nullopt;
    return std::filesystem::path(value).lexically_normal();
}

bool mayCreateFilesIn(const std::filesystem::path& folder, bool mustBeOwn) {
    struct stat status {};
    if (::stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return false;
    if (mustBeOwn && status.st_uid != ::geteuid()) return false;
    return ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

}  // namespace

std::vector<std::filesystem::path> LinuxTemporaryFolders::usableFolders() const {
    std::vector<std::filesystem::path> folders;
    const auto add = [&](const std::optional<std::filesystem::path>& folder, bool mustBeOwn) {
        if (!folder || std::find(folders.begin(), folders.end(), *folder) != folders.end()) return;
        if (mayCreateFilesIn(*folder, mustBeOwn)) folders.push_back(*folder);
    };
    // Another user's runtime folder (a `su` shell keeps the caller's variable) is no place
    // for this user's recordings.
    add(fromEnvironment("XDG_RUNTIME_DIR"), true);
    add(fromEnvironment("TMPDIR"), false);
    add(lastResort_, false);
    return folders;
}

std::vector<std::filesystem::path> LinuxTemporaryFolders::removeOwnFiles(
    const std::function<bool(std::string_view name)>& matches) const {
    std::vector<std::filesystem::path> removed;
    for (const auto& folder : usableFolders()) {
        const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folderFd < 0) continue;
        // Opened by descriptor, so that every check and removal is of the entry in this very
        // folder, whatever happens to its path meanwhile.
        const std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(folderFd), &::closedir);
        if (!listing) {
            ::close(folderFd);
            continue;
        }
        while (const dirent* entry = ::readdir(listing.get())) {
            const std::string_view name = entry->d_name;
            if (name == "." || name == ".." || !matches(name)) continue;
            struct stat status {};
            if (::fstatat(folderFd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) continue;
            if (::unlinkat(folderFd, entry->d_name, 0) == 0) removed.push_back(folder / std::string(name));
        }
    }
    return removed;
}

}  // namespace murmurline
