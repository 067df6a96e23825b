#pragma once

#include <filesystem>

namespace murmurline {

// A folder at `path` that this user cannot create files in, undone again at the end: for
// root, whom no mode stops, the file system's immutable flag; for anyone else, mode 0555.
// `isUnwritable()` is false where neither holds (a file system without the flag).
class UnwritableFolder {
public:
    explicit UnwritableFolder(std::filesystem::path path);
    ~UnwritableFolder();
    UnwritableFolder(const UnwritableFolder&) = delete;
    UnwritableFolder& operator=(const UnwritableFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    bool isUnwritable() const { return unwritable_; }

private:
    std::filesystem::path path_;
    bool immutable_ = false;
    bool unwritable_ = false;
};

}  // namespace murmurline
