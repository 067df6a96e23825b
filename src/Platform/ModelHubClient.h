#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace murmurline {

// The model hub the system downloads its models from. A client keeps every repository in a
// folder of its own under a caller-chosen base, `<base>/models/<owner>/<name>`, and fills it
// with a snapshot of the repository's files, restricted to file patterns.
//
// A file in the repository folder is always complete: downloads are written under a hidden
// temporary name and appear under their own name only once they have the size the hub
// announced (and its hash, when the hub lists one). A model whose files are present is
// therefore usable offline. An interrupted download keeps its hidden partial file, which the
// next download of the same file at the same revision and size continues.
class ModelHubClient {
public:
    // A repository at one revision (a branch, tag or commit).
    struct Repository {
        std::string id;  // "owner/name"
        std::string revision = "main";
    };

    // Byte-weighted progress of one snapshot download. Files already on disk count as done.
    struct Progress {
        std::uint64_t completedBytes = 0;
        std::uint64_t totalBytes = 0;
        // Files of the snapshot complete on disk, of the files it holds.
        int completedFiles = 0;
        int totalFiles = 0;
        // 0 to 1; a snapshot with nothing to fetch counts as complete.
        double fractionCompleted() const noexcept {
            if (totalBytes == 0) return 1.0;
            const double fraction = double(completedBytes) / double(totalBytes);
            return fraction > 1.0 ? 1.0 : fraction;
        }
    };
    // Called on the downloading thread, at least once at the start and once at the end.
    using ProgressHandler = std::function<void(const Progress&)>;

    // Why a snapshot could not be downloaded. `what()` says first what the user can do, then
    // the technical reason; it never contains the access token.
    class DownloadError : public std::runtime_error {
    public:
        enum class Reason {
            network,          // the hub could not be reached, or the connection failed or stalled
            notFound,         // no such repository, revision or file (HTTP 404)
            unauthorized,     // the hub refused access (HTTP 401 or 403)
            httpStatus,       // any other unsuccessful HTTP status
            invalidListing,   // the repository listing is not what the hub sends
            unsafeFileName,   // a listed file name would land outside the repository folder
            incomplete,       // a file ended before its announced size, or overran it
            fileSystem,       // the file could not be written or moved into place
            diskFull,         // the model folder's file system has not enough free space
            unverified,       // a file's size is unknown or too large, or it fails its hash
        };
        DownloadError(Reason reason, const std::string& message)
            : std::runtime_error(message), reason_(reason) {}
        Reason reason() const noexcept { return reason_; }

    private:
        Reason reason_;
    };

    virtual ~ModelHubClient() = default;

    // `<base>/models/<owner>/<name>`, the layout every client keeps; does not touch the disk.
    // Throws `DownloadError` with `unsafeFileName` for an identifier that is not two plain
    // path components.
    static std::filesystem::path repositoryFolder(const std::filesystem::path& base,
                                                  std::string_view repositoryId);

    // This client's `repositoryFolder` for its download base.
    virtual std::filesystem::path localRepositoryFolder(std::string_view repositoryId) const = 0;

    // Brings the repository folder up to date with the files of `repository` whose names match
    // any of `filePatterns` (shell globs such as "*.safetensors"; `*` also crosses "/"); no
    // patterns means every file. Files already present with the listed size are kept. Blocks
    // the calling thread until done; a stop request ends it promptly (well within a second,
    // even while the server is silent) with `CancellationError`, so that callers pass a
    // cancelled download on as a cancellation, never as a failure.
    // Returns the repository folder.
    virtual std::filesystem::path downloadSnapshot(const Repository& repository,
                                                   const std::vector<std::string>& filePatterns,
                                                   const ProgressHandler& progress,
                                                   std::stop_token stop) = 0;
};

}  // namespace murmurline
