// An update archive, unpacked into an empty folder as the installer does. Each file written is
// bounded so that a run cannot fill the disk, whatever the extraction's own caps let through.
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <stop_token>

#include "FuzzInput.h"
#include "Platform/Linux/UpdateArchive.h"
#include "Platform/Linux/UpdateError.h"

namespace {

// Unpacked folders may carry any mode; they must still be removable for the next run.
void makeRemovable(const std::filesystem::path& folder) {
    std::error_code ignored;
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const rlimit largestFile{64 << 20, 64 << 20};
    ::setrlimit(RLIMIT_FSIZE, &largestFile);
    ::signal(SIGXFSZ, SIG_IGN);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace murmurline;
    const auto folder = fuzz::freshFolder("archive");
    const auto archive = folder / "update.archive";
    const auto destination = folder / "unpacked";
    std::filesystem::create_directory(destination);
    fuzz::writeFile(archive, data, size);
    try {
        UpdateArchive::extract(archive, destination, std::stop_token{});
    } catch (const UpdateError&) {
    }
    makeRemovable(destination);
    return 0;
}
