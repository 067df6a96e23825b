#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/SoftwareUpdateDriver.h"

namespace murmurline {

// What the update key signs for one release: the build it installs as, the version the user
// is shown, and the archive by its length and SHA-256. The feed itself may be altered by
// whoever stands between the publisher and the user, so none of these is taken from it
// unsigned: the feed carries this statement's signature, the archive must match it before a
// byte of it is unpacked, and the installed release keeps statement and signature as its
// record, which decides at start whether it is run.
//
//   Vocalith release 1
//   build 150
//   version 1.5
//   archive-length 123456
//   archive-sha256 <64 lower-case hex digits>
//
// The record in the release folder is the statement followed by "signature <Base64>\n".
struct UpdateRelease {
    static constexpr std::string_view recordFileName = "release.signed";
    static constexpr std::size_t maximumRecordBytes = 4096;

    std::string build;
    std::string version;
    std::uint64_t archiveLength = 0;
    std::string archiveSha256;

    static UpdateRelease of(const SoftwareUpdateDriver::Item& item);

    // The bytes the signature covers.
    std::string statement() const;
    std::string record(std::string_view signatureBase64) const;

    // Throws UpdateError: signatureMalformed, invalidSettings for an unusable key, and
    // signatureInvalid when the signature does not cover this statement or the statement is
    // not one (a build that is not a plain number, a digest that is not one).
    void verify(std::string_view signatureBase64, std::string_view publicKeyBase64) const;

    // The release a record file states, when the file is a whole record whose signature
    // verifies with the key; absent for anything else.
    static std::optional<UpdateRelease> readRecord(const std::filesystem::path& file,
                                                   std::string_view publicKeyBase64);

    static bool isSha256(std::string_view hex);
    // Lower-case hex SHA-256 of a file's bytes and their count. Throws UpdateError.
    static std::pair<std::string, std::uint64_t> digestOf(const std::filesystem::path& file);
};

}  // namespace murmurline
