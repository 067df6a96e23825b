#pragma once

#include <cstdint>
#include <filesystem>
#include <stop_token>

namespace murmurline {

// Unpacks a verified update archive (any format libarchive reads: tar with any compression,
// zip) into an empty folder, and nowhere else: entries with absolute paths or "..", links
// whose targets could leave the folder, and anything but files, folders and links are
// refused, as are archives that unpack to more than the caps.
struct UpdateArchive {
    static constexpr std::uint64_t maximumUnpackedBytes = 2ull << 30;
    static constexpr std::size_t maximumEntries = 100000;

    // Throws UpdateError; what was unpacked before a refusal stays in `destination` for the
    // caller to remove with it. A stop request ends it with CancellationError.
    static void extract(const std::filesystem::path& archive,
                        const std::filesystem::path& destination, std::stop_token stop);
};

}  // namespace murmurline
