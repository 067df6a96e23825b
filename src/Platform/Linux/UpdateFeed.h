#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/SoftwareUpdateDriver.h"

namespace murmurline {

// The release feed: RSS 2.0 whose items carry the build in the update namespace and the
// archive as an enclosure.
//
//   <rss version="2.0" xmlns:mm="urn:murmurline:update"><channel><item>
//     <mm:version>150</mm:version>
//     <mm:shortVersionString>1.5</mm:shortVersionString>
//     <mm:minimumSystemVersion>12</mm:minimumSystemVersion>   (optional)
//     <enclosure url="https://…" length="123" mm:sha256="hex" mm:edSignature="Base64"/>
//   </item></channel></rss>
//
// The signature covers the item's release statement (UpdateRelease): build, version, archive
// length and digest. Reading checks only the form; the driver verifies every item's
// signature before it believes any of it.
//
// The feed comes from the network, so the reader trusts nothing in it: no document type
// (and so no entity of any kind), bounded counts and lengths, https addresses only, builds
// that are plain numbers (they name a folder), and no control characters in anything the
// user is shown.
struct UpdateFeed {
    static constexpr std::string_view updateNamespace = "urn:murmurline:update";
    static constexpr std::size_t maximumBytes = 1u << 20;
    static constexpr std::size_t maximumItems = 64;
    static constexpr std::size_t maximumVersionLength = 64;
    static constexpr std::size_t maximumUrlLength = 2048;
    static constexpr std::size_t maximumSignatureLength = 128;
    static constexpr std::uint64_t maximumArchiveBytes = 512ull << 20;

    // Throws UpdateError (feedTooLarge, feedUnreadable or insecureAddress).
    static std::vector<SoftwareUpdateDriver::Item> parse(std::string_view xml);

    // The newest item whose build is strictly newer than `currentBuild` and whose minimum
    // system version `systemVersion` meets; absent when there is none.
    static std::optional<SoftwareUpdateDriver::Item> newestUpdate(
        const std::vector<SoftwareUpdateDriver::Item>& items, std::string_view currentBuild,
        std::string_view systemVersion);

    // The highest build the items name; absent for none.
    static std::optional<std::string> highestBuild(const std::vector<SoftwareUpdateDriver::Item>& items);
};

}  // namespace murmurline
