#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace murmurline {

// A file put in place so that a power loss leaves either the old file or the whole new one,
// never a part of it or an empty one: the bytes go to a hidden temporary beside the target and
// reach the disk, the temporary is renamed over the target (which replaces a link there by the
// file itself, never writing through it), and then the folder's entry reaches the disk.
class DurableFile {
public:
    // Where a write stopped. With it, the errno of the call that failed.
    enum class Step { create, write, syncFile, rename, openFolder, syncFolder };
    struct Failure {
        Step step;
        int error;
    };

    // How the bytes in flight are named, and the mode the file is left with.
    struct Temporary {
        // Empty: a fresh `.<target>.XXXXXX` of its own, so that no stale or foreign file is ever
        // written through, given exactly `mode`. Otherwise this name in the target's folder,
        // truncated when an earlier write left it there, created with `mode` less the umask as
        // the files beside it are.
        std::string name;
        mode_t mode = 0644;
        // False: the folder is synced only when its path names the folder itself, not a link.
        bool folderThroughLink = true;
    };

    // Writes `bytes` to `file` that way. The temporary is removed when a step up to the rename
    // fails; a failure to open or sync the folder comes with the new file already in place.
    [[nodiscard]] static std::optional<Failure> replace(const std::filesystem::path& file, std::string_view bytes,
                                                        const Temporary& temporary);

    // The last steps for a temporary the caller wrote itself: syncs and closes `descriptor`
    // (closed whatever happens), renames `temporaryName` over `name` in the open `folder`,
    // removes `companion` there when one is named, in the same folder sync, and syncs `folder`.
    // The temporary stays when a step fails, for the caller to keep or remove.
    [[nodiscard]] static std::optional<Failure> commit(int folder, int descriptor, const std::string& temporaryName,
                                                       const std::string& name, const std::string& companion = {});
};

}  // namespace murmurline
