#include "Platform/TemporaryFolders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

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

std::vector<std::filesystem::path> TemporaryFolders::environmentFolders(const std::filesystem::path& lastResort) {
    std::vector<std::filesystem::path> folders;
    const auto add = [&](const std::optional<std::filesystem::path>& folder, bool mustBeOwn) {
        if (!folder || std::find(folders.begin(), folders.end(), *folder) != folders.end()) return;
        if (mayCreateFilesIn(*folder, mustBeOwn)) folders.push_back(*folder);
    };
    // Another user's runtime folder (a `su` shell keeps the caller's variable) is no place
    // for this user's files.
    add(fromEnvironment("XDG_RUNTIME_DIR"), true);
    add(fromEnvironment("TMPDIR"), false);
    add(lastResort, false);
    return folders;
}

std::filesystem::path TemporaryFolders::preferredFolder() {
    const std::filesystem::path lastResort = "/tmp";
    const auto folders = environmentFolders(lastResort);
    return folders.empty() ? lastResort : folders.front();
}

}  // namespace murmurline
