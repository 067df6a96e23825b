#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace murmurline {

// Writes a safetensors file (every tensor 64-byte aligned) under a temporary name and renames
// it into place once it is complete and synced, so that no reader ever sees a partial file.
class ParakeetTensorFileWriter {
public:
    void add(std::string name, std::string dtype, std::vector<std::int64_t> shape, std::span<const std::byte> bytes);
    void addFloats(std::string name, std::vector<std::int64_t> shape, std::span<const float> values);
    // Throws InferenceError when the file cannot be written or moved into place.
    void write(const std::filesystem::path& path) const;

    // Writes `contents` under a hidden temporary name beside `path`, syncs it, renames it into
    // place and syncs the folder. Throws InferenceError.
    static void writeFileAtomically(const std::filesystem::path& path, std::string_view contents);

private:
    struct Entry {
        std::string name, dtype;
        std::vector<std::int64_t> shape;
        std::vector<std::byte> bytes;
    };
    std::vector<Entry> entries_;
};

}  // namespace murmurline
