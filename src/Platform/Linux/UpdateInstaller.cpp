#include "Platform/Linux/UpdateInstaller.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

#include "Concurrency/CancellationError.h"
#include "Platform/Linux/UpdateArchive.h"
#include "Platform/Linux/UpdateError.h"
#include "Platform/Linux/UpdateFeed.h"
#include "Platform/Linux/UpdateSignature.h"
#include "Platform/Linux/UpdateVersionOrder.h"

namespace murmurline {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fileError(const std::string& what) {
    throw UpdateError(UpdateError::fileSystem,
                      "The update could not be installed: " + what + " (" + std::strerror(errno) + ").");
}

// A folder only this user can enter, removed with everything in it unless kept.
class StagingFolder {
public:
    explicit StagingFolder(const fs::path& parent) {
        std::string pattern = (parent / ".staging-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) fileError("no staging folder");
        path_ = pattern;
    }
    ~StagingFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

class Descriptor {
public:
    explicit Descriptor(int descriptor) : descriptor_(descriptor) {}
    ~Descriptor() {
        if (descriptor_ >= 0) ::close(descriptor_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return descriptor_; }

private:
    int descriptor_;
};

std::string readWhole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fileError("the downloaded archive could not be read");
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool isExecutableFile(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & S_IXUSR);
}

std::string randomSuffix() {
    std::random_device device;
    return std::to_string(device()) + std::to_string(device());
}

}  // namespace

UpdateInstaller::UpdateInstaller(Options options) : options_(std::move(options)) {}

fs::path UpdateInstaller::standardVersionsFolder() {
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    fs::path base;
    if (dataHome && *dataHome == '/') {
        base = dataHome;
    } else {
        const char* home = std::getenv("HOME");
        base = fs::path(home && *home ? home : "/") / ".local" / "share";
    }
    // The name the user knows the program by, as for its other folders.
    return base / "Vocalith" / "versions";
}

fs::path UpdateInstaller::install(const SoftwareUpdateDriver::Item& item, const Progress& progress,
                                  std::stop_token stop) const {
    // The build names a folder; the feed reader admits only plain ones, and so does this.
    if (!UpdateFeed::isPlainBuild(item.buildVersion))
        throw UpdateError(UpdateError::feedUnreadable, "The update's build is not a plain version.");
    if (!item.archiveUrl.starts_with("https://"))
        throw UpdateError(UpdateError::insecureAddress,
                          "The update feed names an archive address that is not https.");
    if (item.archiveLength == 0 || item.archiveLength > UpdateFeed::maximumArchiveBytes)
        throw UpdateError(UpdateError::archiveTooLarge, "The update archive is larger than any release.");

    const fs::path& versions = options_.versionsFolder;
    std::error_code error;
    fs::create_directories(versions, error);
    if (error) fileError("the versions folder could not be created");
    StagingFolder staging(versions);

    const fs::path archive = staging.path() / "archive";
    {
        Descriptor file(::open(archive.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (file.get() < 0) fileError("the archive could not be created");
        const std::uint64_t received = CurlUpdateTransfer(options_.transfer)
            .download(item.archiveUrl, file.get(), item.archiveLength,
                      [&](std::uint64_t bytes) {
                          if (progress) progress(bytes, item.archiveLength);
                      },
                      stop);
        if (received != item.archiveLength)
            throw UpdateError(UpdateError::archiveIncomplete,
                              "The update archive ended before its announced size.");
        if (::fsync(file.get()) != 0) fileError("the archive could not be saved");
    }

    // Always checked, whatever the build's flags say: nothing unsigned is unpacked.
    UpdateSignature::verify(readWhole(archive), item.archiveSignature, options_.publicKey,
                            UpdateError::signatureInvalid,
                            "The update archive's signature does not match; it was not installed.");
    if (stop.stop_requested()) throw CancellationError();

    const fs::path files = staging.path() / "files";
    if (::mkdir(files.c_str(), 0700) != 0) fileError("the unpacking folder could not be created");
    UpdateArchive::extract(archive, files, stop);
    if (!isExecutableFile(files / executablePath))
        throw UpdateError(UpdateError::applicationMissing,
                          "The update archive does not hold the application.");
    if (stop.stop_requested()) throw CancellationError();

    const fs::path target = versions / item.buildVersion;
    const fs::path replaced = staging.path() / "replaced";
    const bool hadTarget = fs::exists(fs::symlink_status(target));
    if (hadTarget && ::rename(target.c_str(), replaced.c_str()) != 0)
        fileError("an earlier copy of this version could not be moved aside");
    const auto restore = [&] {
        std::error_code ignored;
        fs::remove_all(target, ignored);
        if (hadTarget) ::rename(replaced.c_str(), target.c_str());
    };
    if (::chmod(files.c_str(), 0755) != 0 || ::rename(files.c_str(), target.c_str()) != 0) {
        const int saved = errno;
        if (hadTarget) ::rename(replaced.c_str(), target.c_str());
        errno = saved;
        fileError("the new version could not be moved into place");
    }

    const fs::path link = versions / std::string(currentLinkName);
    const fs::path newLink = versions / (".current-" + randomSuffix());
    if (::symlink(item.buildVersion.c_str(), newLink.c_str()) != 0) {
        const int saved = errno;
        restore();
        errno = saved;
        fileError("the new version could not be linked");
    }
    if (::rename(newLink.c_str(), link.c_str()) != 0) {
        const int saved = errno;
        ::unlink(newLink.c_str());
        restore();
        errno = saved;
        fileError("the new version could not be made current");
    }
    return link / std::string(executablePath);
}

std::optional<fs::path> UpdateInstaller::newerInstalledProgram(const fs::path& versionsFolder,
                                                              std::string_view runningBuild) {
    std::error_code error;
    const fs::path target = fs::read_symlink(versionsFolder / std::string(currentLinkName), error);
    // The installer links a plain build name; anything else was not made by it.
    const std::string build = target.string();
    if (error || build.empty() || target.has_parent_path() || build == "." || build == ".." || build[0] == '.')
        return std::nullopt;
    if (!UpdateVersionOrder::isNewer(build, runningBuild)) return std::nullopt;
    const fs::path program = versionsFolder / build / std::string(executablePath);
    if (!isExecutableFile(program)) return std::nullopt;
    return program;
}

}  // namespace murmurline
