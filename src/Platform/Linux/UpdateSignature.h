#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murmurline {

// Ed25519 signatures of releases: the archive's signature in the feed, and the feed's own
// detached signature.
struct UpdateSignature {
    static constexpr std::size_t publicKeyBytes = 32;
    static constexpr std::size_t signatureBytes = 64;

    // Standard Base64 with its padding and nothing else; absent for anything other.
    static std::optional<std::vector<std::uint8_t>> decodeBase64(std::string_view text);

    // Throws UpdateError: signatureMalformed when the signature is not 64 bytes of Base64,
    // invalidSettings when the key is not 32 bytes of Base64, and `mismatch` when the
    // signature does not verify over `data`.
    static void verify(std::string_view data, std::string_view signatureBase64,
                       std::string_view publicKeyBase64, int mismatchCode,
                       const std::string& mismatchMessage);
};

}  // namespace murmurline
