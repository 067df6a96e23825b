/*
 * Writes files so that their bytes are synced before a rename makes them visible, and the folder
 * is synced after it. replace() does the whole sequence by path, while commit() does the end of it
 * relative to an open folder. Both stop at the first failed step they report and return it with
 * its errno.
 */
#include "Base/DurableFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace murmurline {
namespace {

using Failure = DurableFile::Failure;
using Step = DurableFile::Step;

// Loops because write() may take only part of the bytes.
std::optional<Failure> writeAll(int descriptor, std::string_view bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t put = ::write(descriptor, bytes.data() + written, bytes.size() - written);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return Failure{Step::write, errno};
        // A zero result sets no errno and would otherwise loop forever, so it is reported as EIO.
        if (put == 0) return Failure{Step::write, EIO};
        written += std::size_t(put);
    }
    return std::nullopt;
}

// Syncs and closes `descriptor`; a failed close may be the first news of a lost write.
std::optional<Failure> syncAndClose(int descriptor) {
    std::optional<Failure> failure;
    if (::fsync(descriptor) != 0) failure = Failure{Step::syncFile, errno};
    // The descriptor is closed even after a failed sync, whose error is the one kept.
    if (::close(descriptor) != 0 && !failure) failure = Failure{Step::syncFile, errno};
    return failure;
}

std::optional<Failure> syncFolder(int folder) {
    if (::fsync(folder) != 0) return Failure{Step::syncFolder, errno};
    return std::nullopt;
}

}  // namespace

std::optional<Failure> DurableFile::replace(const std::filesystem::path& file, std::string_view bytes,
                                            const Temporary& temporary) {
    const std::filesystem::path folder = file.parent_path();
    const bool unique = temporary.name.empty();
    std::string temporaryPath =
        (folder / (unique ? "." + file.filename().string() + ".XXXXXX" : temporary.name)).string();
    // mkostemp() writes the chosen name into temporaryPath, which the rename and the removal then
    // use. With a fixed name, O_NOFOLLOW makes a link standing there fail the open.
    const int descriptor = unique ? ::mkostemp(temporaryPath.data(), O_CLOEXEC)
                                  : ::open(temporaryPath.c_str(),
                                           O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, temporary.mode);
    // A fixed name goes whatever stood there, the way every failure below takes the temporary.
    const auto removeTemporary = [&](Failure failure) {
        ::unlink(temporaryPath.c_str());
        return failure;
    };
    if (descriptor < 0) {
        // Reads errno before the unlink in removeTemporary() can change it.
        const Failure failure{Step::create, errno};
        return unique ? failure : removeTemporary(failure);
    }
    std::optional<Failure> failure;
    // mkostemp() creates the file readable and writable by its owner only; fchmod() sets the
    // requested mode regardless of the umask.
    if (unique && ::fchmod(descriptor, temporary.mode) != 0) failure = Failure{Step::write, errno};
    if (!failure) failure = writeAll(descriptor, bytes);
    if (failure) {
        ::close(descriptor);
        return removeTemporary(*failure);
    }
    if ((failure = syncAndClose(descriptor))) return removeTemporary(*failure);
    if (::rename(temporaryPath.c_str(), file.c_str()) != 0) return removeTemporary(Failure{Step::rename, errno});

    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (temporary.folderThroughLink ? 0 : O_NOFOLLOW);
    // A bare file name has an empty parent path, which stands for the current directory.
    const int folderDescriptor = ::open(folder.empty() ? "." : folder.c_str(), flags);
    if (folderDescriptor < 0) return Failure{Step::openFolder, errno};
    failure = syncFolder(folderDescriptor);
    ::close(folderDescriptor);
    return failure;
}

std::optional<Failure> DurableFile::commit(int folder, int descriptor, const std::string& temporaryName,
                                           const std::string& name, const std::string& companion) {
    // Returning here leaves the old file under `name` untouched.
    if (const auto failure = syncAndClose(descriptor)) return failure;
    if (::renameat(folder, temporaryName.c_str(), folder, name.c_str()) != 0) return Failure{Step::rename, errno};
    // The result is ignored, so a companion that is already gone does not fail the commit.
    if (!companion.empty()) ::unlinkat(folder, companion.c_str(), 0);
    return syncFolder(folder);
}

}  // namespace murmurline
