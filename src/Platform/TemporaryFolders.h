#pragma once

#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

namespace murmurline {

// Where the user's short-lived private files (recordings) are kept, and what of them a
// crash left behind.
class TemporaryFolders {
public:
    virtual ~TemporaryFolders() = default;

    // The folders fit to hold them, best first: the user's runtime folder when there is one,
    // then the temporary folder; only folders that exist and that the user may create files
    // in. Empty when none is fit.
    virtual std::vector<std::filesystem::path> usableFolders() const = 0;

    // Removes from every usable folder the user's own regular files (never a link, nor
    // another user's file) whose names `matches` accepts; returns what was removed.
    virtual std::vector<std::filesystem::path> removeOwnFiles(
        const std::function<bool(std::string_view name)>& matches) const = 0;

    // The folders the environment offers, best first: `$XDG_RUNTIME_DIR` when it is a folder
    // of this user's, then `$TMPDIR`, then `lastResort`; each only when it exists, is a folder
    // (a link to one counts) and this user may create files in it.
    static std::vector<std::filesystem::path> environmentFolders(const std::filesystem::path& lastResort);

    // The best of them, for a file that has no better place (a user without a home folder);
    // /tmp when none is usable, so that creating the file fails with its own message rather
    // than the choice of folder with a file system's.
    static std::filesystem::path preferredFolder();
};

}  // namespace murmurline
