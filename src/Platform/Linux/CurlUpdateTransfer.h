#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

namespace murmurline {

// Update downloads over libcurl: https only, redirects only to https, bounded in time and
// size. Blocks the calling thread; a stop request ends a transfer with CancellationError.
// Every other failure is an UpdateError.
class CurlUpdateTransfer {
public:
    struct Options {
        std::chrono::seconds connectTimeout{15};
        // The whole of a small transfer (the feed and its signature).
        std::chrono::seconds smallTransferTimeout{30};
        // A large transfer that moves no byte for this long has stalled.
        std::chrono::seconds stallTimeout{30};
        // Certificate authorities to trust instead of the system's (tests only).
        std::optional<std::filesystem::path> certificateAuthorities;
    };

    explicit CurlUpdateTransfer(Options options) : options_(std::move(options)) {}

    // The body of `url`, refused past `maximumBytes`.
    std::string fetch(const std::string& url, std::size_t maximumBytes,
                      std::stop_token stop) const;

    // Writes the body of `url` to the open descriptor, refused past `maximumBytes`; the number
    // of bytes written. `progress` gets the bytes received so far.
    std::uint64_t download(const std::string& url, int descriptor, std::uint64_t maximumBytes,
                           const std::function<void(std::uint64_t)>& progress,
                           std::stop_token stop) const;

private:
    Options options_;
};

}  // namespace murmurline
