/*
 * Decodes Base64 text and checks Ed25519 signatures with OpenSSL. A check decodes the key first
 * and the signature second, tests each for its exact length, and then hands the raw bytes to
 * OpenSSL. A failed step throws an UpdateError whose code tells a bad key, a malformed signature
 * and a mismatch apart, so a normal return means the signature verified.
 */
#include "Platform/Linux/UpdateSignature.h"

#include <openssl/evp.h>

#include <memory>

#include "Platform/Linux/UpdateError.h"

namespace murmurline {
namespace {

int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

// Each group of four characters gives 24 bits, or three bytes, less one byte for each '='. Empty
// text gives an empty vector, not nullopt, so callers must check the length themselves.
std::optional<std::vector<std::uint8_t>> UpdateSignature::decodeBase64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int values[4];
        int padding = 0;
        for (int j = 0; j < 4; ++j) {
            const char c = text[i + std::size_t(j)];
            // Padding counts only as the third or fourth character of the last group; elsewhere
            // '=' reaches base64Value and is refused.
            if (c == '=' && last && j >= 2) {
                ++padding;
                values[j] = 0;
                continue;
            }
            // Data may not follow padding: "TQ=A" stops here.
            if (padding > 0) return std::nullopt;
            values[j] = base64Value(c);
            if (values[j] < 0) return std::nullopt;
        }
        const std::uint32_t group = std::uint32_t(values[0]) << 18 | std::uint32_t(values[1]) << 12 |
                                    std::uint32_t(values[2]) << 6 | std::uint32_t(values[3]);
        bytes.push_back(std::uint8_t(group >> 16));
        // "TQ==" has the values 19 and 16, so group is 0x4D0000, and two paddings keep just the
        // byte 0x4D.
        if (padding < 2) bytes.push_back(std::uint8_t(group >> 8));
        if (padding < 1) bytes.push_back(std::uint8_t(group));
    }
    return bytes;
}

void UpdateSignature::verify(std::string_view data, std::string_view signatureBase64,
                             std::string_view publicKeyBase64, int mismatchCode,
                             const std::string& mismatchMessage) {
    const auto key = decodeBase64(publicKeyBase64);
    if (!key || key->size() != publicKeyBytes)
        throw UpdateError(UpdateError::invalidSettings,
                          "This build's update signing key is not a 32-byte Ed25519 key.");
    const auto signature = decodeBase64(signatureBase64);
    if (!signature || signature->size() != signatureBytes)
        throw UpdateError(UpdateError::signatureMalformed,
                          "The update's signature is not an Ed25519 signature.");

    std::unique_ptr<EVP_PKEY, KeyDeleter> publicKey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->data(), key->size()));
    std::unique_ptr<EVP_MD_CTX, ContextDeleter> context(EVP_MD_CTX_new());
    // No digest is named because Ed25519 does its own hashing.
    if (!publicKey || !context ||
        EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, publicKey.get()) != 1)
        throw UpdateError(UpdateError::invalidSettings,
                          "This build's update signing key could not be used.");
    const int verified =
        EVP_DigestVerify(context.get(), signature->data(), signature->size(),
                         reinterpret_cast<const unsigned char*>(data.data()), data.size());
    // OpenSSL returns 1 for a match, 0 for a mismatch and a negative value for other errors, so a
    // test for nonzero would let errors pass.
    if (verified != 1) throw UpdateError(UpdateError::Code(mismatchCode), mismatchMessage);
}

}  // namespace murmurline
