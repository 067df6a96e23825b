#include "Platform/Linux/UpdateArchive.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "Concurrency/CancellationError.h"
#include "Platform/Linux/UpdateError.h"

namespace murmurline {
namespace {

struct ReadDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};

[[noreturn]] void refuse(UpdateError::Code code, const std::string& why) {
    throw UpdateError(code, "The update archive was refused: " + why);
}

bool hasDotDot(std::string_view path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto slash = path.find('/', start);
        const auto component = path.substr(start, slash == std::string_view::npos ? path.npos
                                                                                   : slash - start);
        if (component == "..") return true;
        if (slash == std::string_view::npos) return false;
        start = slash + 1;
    }
    return false;
}

bool hasControlCharacters(std::string_view path) {
    for (const unsigned char c : path)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// No name longer, and no tree deeper, than any release needs.
bool exceedsShape(std::string_view path) {
    if (path.size() > UpdateArchive::maximumPathLength) return true;
    std::size_t depth = 0;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        const auto component = path.substr(start, slash - start);
        if (component.size() > UpdateArchive::maximumNameLength) return true;
        if (!component.empty() && component != "." && ++depth > UpdateArchive::maximumDepth)
            return true;
        start = slash + 1;
    }
    return false;
}

// A path inside the folder: relative and without "..".
void checkEntryPath(std::string_view path) {
    if (path.empty() || hasControlCharacters(path))
        refuse(UpdateError::entryLeavesFolder, "an entry has no usable name.");
    if (path.front() == '/')
        refuse(UpdateError::entryAbsolutePath, "an entry has an absolute path.");
    if (hasDotDot(path)) refuse(UpdateError::entryLeavesFolder, "an entry leaves its folder.");
    if (exceedsShape(path))
        refuse(UpdateError::entryUnsupported, "an entry's name is longer or deeper than any release's.");
}

// Link targets without ".." only ever point further down from the link, whatever other links
// they pass through, so no chain of them leaves the folder.
void checkLinkTarget(std::string_view target) {
    if (target.empty() || target.front() == '/' || hasDotDot(target) ||
        hasControlCharacters(target) || exceedsShape(target))
        refuse(UpdateError::linkLeavesFolder, "a link points outside its folder.");
}

std::string libraryError(archive* a) {
    const char* text = archive_error_string(a);
    return text ? text : "unknown error";
}

}  // namespace

std::uint64_t UpdateArchive::budgetFor(std::uint64_t archiveBytes) {
    if (archiveBytes >= (maximumUnpackedBytes - expansionAllowance) / maximumExpansion)
        return maximumUnpackedBytes;
    return expansionAllowance + archiveBytes * maximumExpansion;
}

void UpdateArchive::extract(const std::filesystem::path& archivePath,
                            const std::filesystem::path& destination, std::stop_token stop) {
    std::error_code error;
    const auto size = std::filesystem::file_size(archivePath, error);
    extract(archivePath, destination, budgetFor(error ? maximumUnpackedBytes : size), stop);
}

void UpdateArchive::extract(const std::filesystem::path& archivePath,
                            const std::filesystem::path& destination, std::uint64_t budget,
                            std::stop_token stop) {
    budget = std::min(budget, maximumUnpackedBytes);
    std::unique_ptr<archive, ReadDeleter> reader(archive_read_new());
    std::unique_ptr<archive, WriteDeleter> writer(archive_write_disk_new());
    if (!reader || !writer) refuse(UpdateError::archiveUnreadable, "it could not be opened.");
    archive_read_support_filter_all(reader.get());
    archive_read_support_format_tar(reader.get());
    archive_read_support_format_gnutar(reader.get());
    archive_read_support_format_zip(reader.get());
    // Our own checks come first; these keep libarchive's refusals as a second line. Paths
    // are made absolute under the destination below, so its absolute-path refusal cannot be
    // asked for; modes are set below and never carry set-id bits.
    archive_write_disk_set_options(writer.get(),
                                   ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_TIME);
    if (archive_read_open_filename(reader.get(), archivePath.c_str(), 64 * 1024) != ARCHIVE_OK)
        refuse(UpdateError::archiveUnreadable, libraryError(reader.get()) + ".");

    std::uint64_t unpacked = 0;
    std::size_t entries = 0;
    archive_entry* entry = nullptr;
    while (true) {
        if (stop.stop_requested()) throw CancellationError();
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) break;
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN)
            refuse(UpdateError::archiveUnreadable, libraryError(reader.get()) + ".");
        if (++entries > maximumEntries) refuse(UpdateError::archiveTooLarge, "it has too many entries.");

        const char* name = archive_entry_pathname(entry);
        const std::string path = name ? name : "";
        checkEntryPath(path);
        const mode_t type = archive_entry_filetype(entry);
        if (const char* hardlink = archive_entry_hardlink(entry)) {
            checkLinkTarget(hardlink);
            archive_entry_copy_hardlink(entry, (destination / hardlink).c_str());
        } else if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            checkLinkTarget(target ? target : "");
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            refuse(UpdateError::entryUnsupported, "an entry is neither a file, a folder nor a link.");
        }
        // A folder the archive made unreadable or unwritable could never be emptied, and
        // so never removed; a file keeps only whether it runs.
        if (type == AE_IFDIR) archive_entry_set_perm(entry, 0755);
        else archive_entry_set_perm(entry, (archive_entry_perm(entry) & 0111) ? 0755 : 0644);
        archive_entry_copy_pathname(entry, (destination / path).c_str());

        // What the entry says it holds is reserved before it is written: a sparse entry of a
        // few bytes that stands for a huge file counts at the huge size.
        const bool declared = archive_entry_size_is_set(entry) != 0;
        const la_int64_t declaredSize = declared ? archive_entry_size(entry) : 0;
        if (declaredSize < 0 || std::uint64_t(declaredSize) > budget - unpacked)
            refuse(UpdateError::archiveTooLarge, "it unpacks to more than any release.");
        unpacked += std::uint64_t(declaredSize);

        if (archive_write_header(writer.get(), entry) != ARCHIVE_OK)
            refuse(UpdateError::fileSystem, libraryError(writer.get()) + ".");
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        while (true) {
            const int read = archive_read_data_block(reader.get(), &block, &size, &offset);
            if (read == ARCHIVE_EOF) break;
            if (read != ARCHIVE_OK && read != ARCHIVE_WARN)
                refuse(UpdateError::archiveUnreadable, libraryError(reader.get()) + ".");
            // Within what the entry declared; an entry without a size pays as it goes.
            const std::uint64_t end = std::uint64_t(offset) + size;
            if (offset < 0 || (declared && end > std::uint64_t(declaredSize)))
                refuse(UpdateError::archiveUnreadable, "an entry holds more than it declares.");
            if (!declared) {
                if (size > budget - unpacked || end > budget)
                    refuse(UpdateError::archiveTooLarge, "it unpacks to more than any release.");
                unpacked += size;
            }
            if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK)
                refuse(UpdateError::fileSystem, libraryError(writer.get()) + ".");
        }
        if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK)
            refuse(UpdateError::fileSystem, libraryError(writer.get()) + ".");
    }
    if (archive_write_close(writer.get()) != ARCHIVE_OK)
        refuse(UpdateError::fileSystem, libraryError(writer.get()) + ".");
}

}  // namespace murmurline
