#pragma once

#include <filesystem>
#include <string_view>

namespace murmurline {

// Writes that survive a power loss: what is renamed into place has its data on the disk
// first, and the folder that received it is synced after, or a crash right after the rename
// could leave a present-looking but empty file. Each throws UpdateError (fileSystem).
struct UpdateFiles {
    // Every file and folder under `root` and `root` itself; links are not followed.
    static void syncTree(const std::filesystem::path& root);
    static void syncFolder(const std::filesystem::path& folder);
    // Replaces `file` by `bytes` through a synced temporary file beside it.
    static void replaceFile(const std::filesystem::path& file, std::string_view bytes);
};

}  // namespace murmurline
