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
};

}  // namespace murmurline
