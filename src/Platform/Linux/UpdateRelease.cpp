/*
 * Turns a release into the exact text that is signed, checks that text against a signature, and
 * reads it back from disk. A release is built from a feed item and verified; its statement is then
 * stored with the signature as a record, which readRecord later parses, rebuilds and verifies
 * again. Both paths end in the same verify, so an item and a stored record meet the same
 * conditions. The archive's digest is computed separately, in the same lowercase hex form, so that
 * the installer can compare the two as strings.
 */
#include "Platform/Linux/UpdateRelease.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "Platform/Linux/UpdateBuild.h"
#include "Platform/Linux/UpdateError.h"
#include "Platform/Linux/UpdateSignature.h"

namespace murmurline {
namespace {

// Part of the signed bytes: changing it would make existing signatures and records fail.
constexpr std::string_view header = "Vocalith release 1\n";
constexpr std::string_view signaturePrefix = "signature ";

// Lets unique_ptr free the context however digestOf is left.
struct DigestDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// The bytes are read as unsigned so that UTF-8 text passes: 0xC3 as a signed char would be
// negative and so count as below 0x20.
bool hasControlCharacters(std::string_view text) {
    for (const unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// "name value\n" at the front of `text`, its value taken off.
std::optional<std::string_view> takeLine(std::string_view& text, std::string_view name) {
    if (!text.starts_with(name) || text.size() <= name.size() || text[name.size()] != ' ')
        return std::nullopt;
    const auto end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    // For "build 150\n" and the name "build", end is 9 and the value starts at 6 with length 9 - 5
    // - 1 = 3, giving "150". On a mismatch `text` is left as it was.
    const std::string_view value = text.substr(name.size() + 1, end - name.size() - 1);
    text.remove_prefix(end + 1);
    return value;
}

std::optional<std::uint64_t> decimal(std::string_view text) {
    // Nineteen digits cannot overflow, since 9999999999999999999 is below 2^64. Leading zeros are
    // refused so that each number has one spelling, the one std::to_string gives back.
    if (text.empty() || text.size() > 19 || (text.size() > 1 && text.front() == '0'))
        return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + std::uint64_t(c - '0');
    }
    return value;
}

}  // namespace

UpdateRelease UpdateRelease::of(const SoftwareUpdateDriver::Item& item) {
    return {item.buildVersion, item.displayVersion, item.archiveLength, item.archiveSha256};
}

// Order, names and newlines are all covered by the signature, and readRecord takes the lines in
// this same order.
std::string UpdateRelease::statement() const {
    return std::string(header) + "build " + build + "\nversion " + version + "\narchive-length " +
           std::to_string(archiveLength) + "\narchive-sha256 " + archiveSha256 + "\n";
}

std::string UpdateRelease::record(std::string_view signatureBase64) const {
    return statement() + std::string(signaturePrefix) + std::string(signatureBase64) + "\n";
}

// The form is checked first because a newline in a value could pose as another field: a version of
// "1.5\narchive-length 1" would add a line to the statement.
void UpdateRelease::verify(std::string_view signatureBase64, std::string_view publicKeyBase64) const {
    // A statement that could not have been written as one is not taken apart differently
    // from how it was signed.
    if (!UpdateBuild::isValid(build) || version.empty() || hasControlCharacters(version) ||
        archiveLength == 0 || !isSha256(archiveSha256))
        throw UpdateError(UpdateError::signatureInvalid,
                          "The update's signed release is incomplete; it was not installed.");
    UpdateSignature::verify(statement(), signatureBase64, publicKeyBase64,
                            UpdateError::signatureInvalid,
                            "The update's signature does not cover its build, version and "
                            "archive; it was not installed.");
}

// A file that is absent, too long, malformed or not signed by this key gives an empty result, so
// callers can treat it as no release at all.
std::optional<UpdateRelease> UpdateRelease::readRecord(const std::filesystem::path& file,
                                                       std::string_view publicKeyBase64) {
    const int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (descriptor < 0) return std::nullopt;
    // One byte more than allowed, so that a file over the limit is told apart from one that just
    // fits.
    std::string bytes(maximumRecordBytes + 1, '\0');
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got = ::read(descriptor, bytes.data() + filled, bytes.size() - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        filled += std::size_t(got);
    }
    ::close(descriptor);
    if (filled > maximumRecordBytes) return std::nullopt;
    bytes.resize(filled);

    std::string_view rest = bytes;
    if (!rest.starts_with(header)) return std::nullopt;
    rest.remove_prefix(header.size());
    UpdateRelease release;
    // A line that is missing or out of place leaves `rest` where it was, so the results can be
    // tested together. Text left after the signature is refused too.
    const auto build = takeLine(rest, "build");
    const auto version = takeLine(rest, "version");
    const auto length = takeLine(rest, "archive-length");
    const auto digest = takeLine(rest, "archive-sha256");
    const auto signature = takeLine(rest, "signature");
    if (!build || !version || !length || !digest || !signature || !rest.empty()) return std::nullopt;
    const auto archiveLength = decimal(*length);
    if (!archiveLength) return std::nullopt;
    release = {std::string(*build), std::string(*version), *archiveLength, std::string(*digest)};
    // The bytes read are exactly the statement signed, or it is not this record.
    if (release.record(*signature) != bytes) return std::nullopt;
    try {
        release.verify(*signature, publicKeyBase64);
    } catch (const UpdateError&) {
        return std::nullopt;
    }
    return release;
}

// Uppercase is refused because digests are compared as text and digestOf writes lowercase.
bool UpdateRelease::isSha256(std::string_view hex) {
    if (hex.size() != 64) return false;
    for (const char c : hex)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Length and digest come from the same pass over the file, so they describe the same bytes.
std::pair<std::string, std::uint64_t> UpdateRelease::digestOf(const std::filesystem::path& file) {
    const auto failed = [](const char* what) {
        throw UpdateError(UpdateError::fileSystem,
                          std::string("The update could not be installed: ") + what + " (" +
                              std::strerror(errno) + ").");
    };
    const int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) failed("the downloaded archive could not be read");
    std::unique_ptr<EVP_MD_CTX, DigestDeleter> context(EVP_MD_CTX_new());
    // These paths close the descriptor by hand, since only the context has an owner that cleans
    // up.
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        ::close(descriptor);
        throw UpdateError(UpdateError::fileSystem, "The update's archive could not be checked.");
    }
    std::vector<unsigned char> buffer(1 << 16);
    std::uint64_t total = 0;
    while (true) {
        const ssize_t got = ::read(descriptor, buffer.data(), buffer.size());
        // A read interrupted by a signal is tried again; 0 means the end of the file.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            ::close(descriptor);
            failed("the downloaded archive could not be read");
        }
        if (got == 0) break;
        total += std::uint64_t(got);
        EVP_DigestUpdate(context.get(), buffer.data(), std::size_t(got));
    }
    ::close(descriptor);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(context.get(), digest, &size);
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        // High half first: a byte of 175 gives 10 and 15, written as "af". The 32 bytes of SHA-256
        // become the 64 characters isSha256 asks for.
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 15];
    }
    return {hex, total};
}

}  // namespace murmurline
