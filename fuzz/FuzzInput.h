#pragma once

// Helpers shared by the fuzz targets.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace murmurline::fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// A file holding the input, for parsers that read files; one per process, rewritten per run.
inline std::filesystem::path inputFile(const std::uint8_t* data, std::size_t size, const char* name) {
    const auto folder = std::filesystem::temp_directory_path() / ("murmurline-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const auto path = folder / name;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file) {
        if (size > 0) std::fwrite(data, 1, size, file);
        std::fclose(file);
    }
    return path;
}

// An empty folder of the given name, one per process, emptied again for every run.
inline std::filesystem::path freshFolder(const char* name) {
    const auto folder = std::filesystem::temp_directory_path() /
                        ("murmurline-fuzz-" + std::to_string(::getpid())) / name;
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    std::filesystem::create_directories(folder);
    return folder;
}

inline void writeFile(const std::filesystem::path& path, const std::uint8_t* data, std::size_t size) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return;
    if (size > 0) std::fwrite(data, 1, size, file);
    std::fclose(file);
}

}  // namespace murmurline::fuzz
