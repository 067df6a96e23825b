#include "Platform/Linux/LinuxTemporaryFolders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

namespace murmurline {

std::vector<std::filesystem::path> LinuxTemporaryFolders::usableFolders() const {
    return environmentFolders(lastResort_);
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
