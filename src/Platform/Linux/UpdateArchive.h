#pragma once

#include <cstdint>
#include <filesystem>
#include <stop_token>

namespace murmurline {

// Unpacks a verified update archive (any format libarchive reads: tar with any compression,
// zip) into an empty folder, and nowhere else: entries with absolute paths or "..", links
// whose targets could leave the folder, and anything but files, folders and links are
// refused, as are archives that unpack to more than the caps. Folders are always 0755 and
// files 0644 or 0755, so that whatever an archive says, what it made can be removed again.
struct UpdateArchive {
    static constexpr std::uint64_t maximumUnpackedBytes = 2ull << 30;
    static constexpr std::size_t maximumEntries = 100000;
    static constexpr std::size_t maximumPathLength = 1024;
    static constexpr std::size_t maximumNameLength = 255;
    static constexpr std::size_t maximumDepth = 32;
    // A release is software, which packs a few times smaller; one that unpacks to more than
    // this many times its archive (beyond a small allowance) is a bomb, stopped before the
    // disk fills.
    static constexpr std::uint64_t maximumExpansion = 32;
    static constexpr std::uint64_t expansionAllowance = 16ull << 20;

    // What an archive of `archiveBytes` may unpack to.
    static std::uint64_t budgetFor(std::uint64_t archiveBytes);

    // Throws UpdateError; what was unpacked before a refusal stays in `destination` for the
    // caller to remove with it. A stop request ends it with CancellationError. Every entry's
    // declared size is held against what is left of the budget before a byte of it is
    // written (a sparse entry counts at its full size), so no more than `budget` bytes are
    // ever written.
    static void extract(const std::filesystem::path& archive,
                        const std::filesystem::path& destination, std::uint64_t budget,
                        std::stop_token stop);
    // With the budget for the archive's size.
    static void extract(const std::filesystem::path& archive,
                        const std::filesystem::path& destination, std::stop_token stop);
};

}  // namespace murmurline
