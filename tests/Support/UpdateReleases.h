#pragma once

// Signed releases as a publisher makes them, for the update tests: an Ed25519 key of the
// test's own, archives packed with libarchive, and the signature of a release's statement.
// Header-only; its users link OpenSSL's crypto library and libarchive.

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Platform/Linux/UpdateRelease.h"

namespace murmurline::testing {

class SigningKey {
public:
    SigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {}
    ~SigningKey() { EVP_PKEY_free(key_); }
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;

    std::string publicKeyBase64() const {
        unsigned char raw[32];
        std::size_t length = sizeof raw;
        EVP_PKEY_get_raw_public_key(key_, raw, &length);
        return base64(std::string(reinterpret_cast<char*>(raw), length));
    }
    std::string signBase64(const std::string& data) const {
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        unsigned char signature[64];
        std::size_t length = sizeof signature;
        EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key_);
        EVP_DigestSign(context, signature, &length,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size());
        EVP_MD_CTX_free(context);
        return base64(std::string(reinterpret_cast<char*>(signature), length));
    }
    // The signature a publisher puts in the feed for this release.
    std::string signRelease(const UpdateRelease& release) const { return signBase64(release.statement()); }

    static std::string base64(const std::string& bytes) {
        std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
        const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                           reinterpret_cast<const unsigned char*>(bytes.data()),
                                           int(bytes.size()));
        text.resize(std::size_t(length));
        return text;
    }

private:
    EVP_PKEY* key_;
};

inline std::string sha256Hex(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (const unsigned char byte : digest) {
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    return hex;
}

// The statement of a release of `build` and `version` whose archive is `archive`.
inline UpdateRelease releaseOf(const std::string& build, const std::string& version,
                               const std::string& archive) {
    return {build, version, archive.size(), sha256Hex(archive)};
}

struct ArchiveEntry {
    std::string path;
    enum Kind { file, folder, symlink, hardlink, sparse } kind = file;
    std::string content;  // a file's bytes, a link's target; a sparse file's one data run
    int mode = 0644;
    std::int64_t size = -1;  // a sparse file's full size; otherwise the content's
};

// A tar archive of `entries` through libarchive's gzip filter (or none), as bytes. A sparse
// entry holds its content at the start and a hole up to its size.
inline std::string packArchive(const std::vector<ArchiveEntry>& entries, const std::filesystem::path& scratch,
                               bool gzip = true) {
    const std::filesystem::path file = scratch / "packed.archive";
    archive* writer = archive_write_new();
    if (gzip) archive_write_add_filter_gzip(writer);
    archive_write_set_format_pax_restricted(writer);
    archive_write_open_filename(writer, file.c_str());
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path.c_str());
        archive_entry_set_perm(entry, e.mode);
        switch (e.kind) {
            case ArchiveEntry::file:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_size(entry, e.size >= 0 ? e.size : std::int64_t(e.content.size()));
                break;
            case ArchiveEntry::sparse:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_size(entry, e.size);
                archive_entry_sparse_add_entry(entry, 0, std::int64_t(e.content.size()));
                break;
            case ArchiveEntry::folder: archive_entry_set_filetype(entry, AE_IFDIR); break;
            case ArchiveEntry::symlink:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_symlink(entry, e.content.c_str());
                break;
            case ArchiveEntry::hardlink:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_hardlink(entry, e.content.c_str());
                break;
        }
        archive_write_header(writer, entry);
        if (e.kind == ArchiveEntry::file || e.kind == ArchiveEntry::sparse)
            archive_write_data(writer, e.content.data(), e.content.size());
        archive_entry_free(entry);
    }
    archive_write_close(writer);
    archive_write_free(writer);
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::filesystem::remove(file);
    return bytes;
}

}  // namespace murmurline::testing
