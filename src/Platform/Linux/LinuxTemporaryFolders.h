#pragma once

#include "Platform/TemporaryFolders.h"

namespace murmurline {

// `TemporaryFolders` from the environment: `$XDG_RUNTIME_DIR` when it is a folder of this
// user's, then `$TMPDIR`, then the last resort (/tmp); each only when it exists, is a folder
// (a link to one counts) and this user may create files in it.
class LinuxTemporaryFolders final : public TemporaryFolders {
public:
    explicit LinuxTemporaryFolders(std::filesystem::path lastResort = "/tmp") : lastResort_(std::move(lastResort)) {}

    std::vector<std::filesystem::path> usableFolders() const override;
    std::vector<std::filesystem::path> removeOwnFiles(
        const std::function<bool(std::string_view name)>& matches) const override;

private:
    std::filesystem::path lastResort_;
};

}  // namespace murmurline
