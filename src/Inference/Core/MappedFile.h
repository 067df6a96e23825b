#pragma once

#include <cstddef>
#include <filesystem>
#include <span>

namespace murmurline {

// A whole file mapped read-only into memory. Model weights are read through the mapping, so
// the pages are shared with the page cache and cost resident memory only while touched.
// Move-only; the mapping lives as long as the object.
class MappedFile {
public:
    // Throws InferenceError naming the file when it cannot be opened or mapped.
    static MappedFile open(const std::filesystem::path& path);

    MappedFile() = default;
    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();

    const std::filesystem::path& path() const noexcept { return path_; }
    std::span<const std::byte> bytes() const noexcept { return {data_, size_}; }
    std::size_t size() const noexcept { return size_; }

    // Asks the kernel to read the whole file ahead, for files about to be streamed end to end.
    void adviseWillNeed() const noexcept;
    // Gives back the resident pages that lie wholly inside `range` (part of this mapping), for
    // data read once and no longer needed; a later read maps them in again from the file.
    void adviseDontNeed(std::span<const std::byte> range) const noexcept;

private:
    MappedFile(std::filesystem::path path, const std::byte* data, std::size_t size)
        : path_(std::move(path)), data_(data), size_(size) {}
    void release() noexcept;

    std::filesystem::path path_;
    const std::byte* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace murmurline
