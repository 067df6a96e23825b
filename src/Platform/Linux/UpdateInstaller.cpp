/*
 * Takes a signed feed item to an installed release, finds such a release at launch, and clears out
 * old ones. An install checks the item, downloads and unpacks inside a staging folder, then moves
 * the result to a folder named by its build and switches the `current` link. The link and the
 * signed record written into each release are the state the three operations share: installing
 * writes both, and the other two read them back and check the record against the public key.
 * Placement has to come before the link switch, since the link must name a folder that exists.
 */
#include "Platform/Linux/UpdateInstaller.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>
#include <random>
#include <set>

#include "Concurrency/CancellationError.h"
#include "Platform/Linux/UpdateArchive.h"
#include "Platform/Linux/UpdateBuild.h"
#include "Platform/Linux/UpdateError.h"
#include "Platform/Linux/UpdateFeed.h"
#include "Platform/Linux/UpdateFiles.h"
#include "Platform/Linux/UpdateRelease.h"
#include "Platform/Linux/UpdateSignature.h"

namespace murmurline {
namespace {

namespace fs = std::filesystem;

// Takes its reason from errno, so code that cleans up before calling it has to save errno and put
// it back.
[[noreturn]] void fileError(const std::string& what) {
    throw UpdateError(UpdateError::fileSystem,
                      "The update could not be installed: " + what + " (" + std::strerror(errno) + ").");
}

// A folder only this user can enter, removed with everything in it unless kept.
class StagingFolder {
public:
    // mkdtemp fills in the X characters in place and creates the folder with mode 0700. The prefix
    // is the one tidyVersionsFolder looks for when an attempt was killed before the destructor
    // could run.
    explicit StagingFolder(const fs::path& parent) {
        std::string pattern = (parent / ".staging-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) fileError("no staging folder");
        path_ = pattern;
    }
    // Errors are dropped because this may run while an exception unwinds; what could not be
    // removed is left for tidyVersionsFolder.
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

// Closes its descriptor on every way out of a scope, exceptions included. It may hold the negative
// result of a failed open, which callers test through get and which is not closed.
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

// stat follows links, so a link to an executable regular file passes too. Only the owner's execute
// bit counts.
bool isExecutableFile(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & S_IXUSR);
}

// Makes it unlikely that two attempts pick the same link name; if they did, symlink would fail
// rather than overwrite.
std::string randomSuffix() {
    std::random_device device;
    return std::to_string(device()) + std::to_string(device());
}

// Points `link` at `build` by renaming a new link over it, so that it never dangles.
bool relink(const fs::path& versions, const std::string& build) {
    // The link's text is the bare build, such as 150, which resolves inside `versions`.
    // newerInstalledProgram and tidyVersionsFolder rely on reading back just that.
    const fs::path newLink = versions / (".current-" + randomSuffix());
    if (::symlink(build.c_str(), newLink.c_str()) != 0) return false;
    if (::rename(newLink.c_str(), (versions / std::string(UpdateInstaller::currentLinkName)).c_str()) != 0) {
        // The unlink may change errno, which install reports when this returns false.
        const int saved = errno;
        ::unlink(newLink.c_str());
        errno = saved;
        return false;
    }
    return true;
}

void writeRecord(const fs::path& file, const std::string& bytes) {
    // The archive cannot supply the record: a file of that name in it is refused.
    Descriptor out(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (out.get() < 0) {
        if (errno == EEXIST)
            throw UpdateError(UpdateError::entryUnsupported,
                              "The update archive was refused: it holds a file named as the release's record.");
        fileError("the release's record could not be written");
    }
    std::size_t written = 0;
    while (written < bytes.size()) {
        // A write may take fewer bytes than it was offered, so each round goes on from what is
        // already written.
        const ssize_t put = ::write(out.get(), bytes.data() + written, bytes.size() - written);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) fileError("the release's record could not be written");
        written += std::size_t(put);
    }
}

// The release `versions/<build>` is whole: its signed record names it and its program is there.
bool isWholeRelease(const fs::path& versions, const std::string& build, std::string_view publicKey) {
    // Checked before the name becomes part of a path.
    if (!UpdateBuild::isValid(build)) return false;
    const fs::path folder = versions / build;
    // The status of the entry itself is taken, so a link that carries a build's name does not
    // count as a release.
    if (!fs::is_directory(fs::symlink_status(folder))) return false;
    const auto record = UpdateRelease::readRecord(folder / std::string(UpdateRelease::recordFileName), publicKey);
    return record && record->build == build && isExecutableFile(folder / std::string(UpdateInstaller::executablePath));
}

}  // namespace

UpdateInstaller::UpdateInstaller(Options options) : options_(std::move(options)) {}

fs::path UpdateInstaller::standardVersionsFolder() {
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    fs::path base;
    // Only an absolute XDG_DATA_HOME is used; a relative one is treated as unset. With
    // HOME=/home/u the base is then /home/u/.local/share, and without HOME it is /.local/share.
    if (dataHome && *dataHome == '/') {
        base = dataHome;
    } else {
        const char* home = std::getenv("HOME");
        base = fs::path(home && *home ? home : "/") / ".local" / "share";
    }
    // The name the user knows the program by, as for its other folders.
    return base / "Vocalith" / "versions";
}

fs::path UpdateInstaller::standardFeedHistoryFile() {
    return standardVersionsFolder().parent_path() / "update-feed";
}

// Until the unpacked folder is moved into place, all that an attempt makes, apart from the
// versions folder itself, lies in the staging folder. A throw up to that point therefore needs no
// cleanup here beyond the destructors.
fs::path UpdateInstaller::install(const SoftwareUpdateDriver::Item& item, const Progress& progress,
                                  std::stop_token stop) const {
    // The build names a folder; the feed reader admits only plain numbers, and so does this.
    if (!UpdateBuild::isValid(item.buildVersion))
        throw UpdateError(UpdateError::feedUnreadable, "The update's build is not a plain number.");
    if (!item.archiveUrl.starts_with("https://"))
        throw UpdateError(UpdateError::insecureAddress,
                          "The update feed names an archive address that is not https.");
    // This length bounds what follows: it is handed to the transfer, and the bytes received must
    // equal it.
    if (item.archiveLength == 0 || item.archiveLength > UpdateFeed::maximumArchiveBytes)
        throw UpdateError(UpdateError::archiveTooLarge, "The update archive is larger than any release.");
    // Always checked, whatever the build's flags say, and before anything is downloaded: the
    // build, version and archive are what the key signed, or nothing happens.
    const UpdateRelease release = UpdateRelease::of(item);
    release.verify(item.archiveSignature, options_.publicKey);
    if (!UpdateBuild::isNewer(release.build, options_.currentBuild))
        throw UpdateError(UpdateError::releaseNotNewer,
                          "The update is not newer than the version running; it was not installed.");

    const fs::path& versions = options_.versionsFolder;
    std::error_code error;
    fs::create_directories(versions, error);
    if (error) fileError("the versions folder could not be created");
    // Staging lies inside the versions folder so that the later renames stay within one file
    // system, which rename requires.
    StagingFolder staging(versions);

    const fs::path archive = staging.path() / "archive";
    {
        // The block closes the descriptor before the archive is read back. O_EXCL insists that the
        // file is new.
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
    // Digest and length come from reading the file back, so they describe the bytes that extract
    // is about to unpack and not just those counted in transit.
    const auto [digest, length] = UpdateRelease::digestOf(archive);
    if (length != release.archiveLength || digest != release.archiveSha256)
        throw UpdateError(UpdateError::signatureInvalid,
                          "The update archive does not match its signed release; it was not installed.");
    if (stop.stop_requested()) throw CancellationError();

    const fs::path files = staging.path() / "files";
    // Closed to other users while it is being filled; it is opened to 0755 once the program and
    // the record are in it.
    if (::mkdir(files.c_str(), 0700) != 0) fileError("the unpacking folder could not be created");
    UpdateArchive::extract(archive, files, UpdateArchive::budgetFor(length), stop);
    if (!isExecutableFile(files / executablePath))
        throw UpdateError(UpdateError::applicationMissing,
                          "The update archive does not hold the application.");
    // Written after unpacking, since O_EXCL can only notice a file of that name if the archive has
    // already put it there. The signature is stored along with the statement so that later
    // launches can verify the release without the feed.
    writeRecord(files / std::string(UpdateRelease::recordFileName), release.record(item.archiveSignature));
    if (::chmod(files.c_str(), 0755) != 0) fileError("the new version could not be opened to all");
    // On the disk before it is in place: a power loss after the rename must not leave a
    // release whose files look present but are empty.
    UpdateFiles::syncTree(files);
    // The last point at which a stop request counts; from here the placement either finishes or
    // fails.
    if (stop.stop_requested()) throw CancellationError();

    const fs::path target = versions / item.buildVersion;
    // The entry itself is looked at, so even a link that leads nowhere counts as present and is
    // replaced.
    const bool hadTarget = fs::exists(fs::symlink_status(target));
    // An earlier copy of this build is swapped with the new one in one step, so that
    // `current` never names a missing folder; it ends in the staging folder and goes with it.
    bool exchanged = false;
    if (hadTarget) {
        // After a successful exchange `files` names the earlier copy and `target` the new one.
        if (::renameat2(AT_FDCWD, files.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0)
            exchanged = true;
        else if (errno != EINVAL && errno != ENOSYS)
            fileError("an earlier copy of this version could not be replaced");
    }
    // Lies in staging, so a copy moved here is deleted with the staging folder unless it is
    // renamed back.
    const fs::path replaced = staging.path() / "replaced";
    bool movedAside = false;
    if (hadTarget && !exchanged) {
        // A file system that cannot exchange: the earlier copy moves aside first.
        if (::rename(target.c_str(), replaced.c_str()) != 0)
            fileError("an earlier copy of this version could not be moved aside");
        movedAside = true;
    }
    // Undoes the placement when the link cannot be switched. A second exchange reverses the first;
    // otherwise the new folder is deleted and an earlier copy, if one was moved aside, returns. It
    // has to run while the staging folder still exists, because the earlier copy is in there.
    const auto restore = [&] {
        if (exchanged) {
            ::renameat2(AT_FDCWD, files.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE);
            return;
        }
        std::error_code ignored;
        fs::remove_all(target, ignored);
        if (movedAside) ::rename(replaced.c_str(), target.c_str());
    };
    // Without an exchange `files` still holds the new version and `target` is free. If the rename
    // fails, the copy moved aside goes back before the error is reported.
    if (!exchanged && ::rename(files.c_str(), target.c_str()) != 0) {
        const int saved = errno;
        if (movedAside) ::rename(replaced.c_str(), target.c_str());
        errno = saved;
        fileError("the new version could not be moved into place");
    }
    // The folder's entry goes to the disk before the link that names it, or a power loss could
    // keep the link and lose the folder.
    UpdateFiles::syncFolder(versions);

    if (!relink(versions, item.buildVersion)) {
        const int saved = errno;
        restore();
        errno = saved;
        fileError("the new version could not be made current");
    }
    // Makes the switched link itself last through a power loss.
    UpdateFiles::syncFolder(versions);
    return versions / std::string(currentLinkName) / std::string(executablePath);
}

// Each doubt gives an empty result instead of an error: no link, a name that is not a build, a
// record that does not verify or names another build, or a program that cannot be run.
std::optional<fs::path> UpdateInstaller::newerInstalledProgram(const fs::path& versionsFolder,
                                                              std::string_view runningBuild,
                                                              std::string_view publicKey) {
    std::error_code error;
    const fs::path target = fs::read_symlink(versionsFolder / std::string(currentLinkName), error);
    // The installer links a plain build number; anything else was not made by it.
    const std::string build = target.string();
    if (error || !UpdateBuild::isValid(build)) return std::nullopt;
    // A cheap comparison on the folder's name spares reading and verifying a record when the link
    // names the running build or an older one.
    if (!UpdateBuild::isNewer(build, runningBuild)) return std::nullopt;
    // The folder's name came from a link anyone with the user's files could have made; the
    // record says what the key signed.
    const auto record = UpdateRelease::readRecord(
        versionsFolder / build / std::string(UpdateRelease::recordFileName), publicKey);
    if (!record || record->build != build || !UpdateBuild::isNewer(record->build, runningBuild))
        return std::nullopt;
    // Goes through the build's own folder and not through `current`, so a later switch of the link
    // does not change which program this path means.
    const fs::path program = versionsFolder / build / std::string(executablePath);
    if (!isExecutableFile(program)) return std::nullopt;
    return program;
}

// First clears leftovers and lists the build folders, then settles what `current` names, and only
// then deletes. The set of releases to keep depends on the link, so it has to be settled before
// any release is removed.
void UpdateInstaller::tidyVersionsFolder(const fs::path& versions, std::string_view publicKey,
                                         std::chrono::system_clock::time_point startedAt,
                                         const fs::path& runningProgram) {
    std::error_code error;
    std::vector<std::string> builds;
    for (fs::directory_iterator it(versions, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(".staging-") || name.starts_with(".current-")) {
            std::error_code ignored;
            struct stat info {};
            // lstat takes the time of a leftover link itself, not of the folder it points at.
            if (::lstat(it->path().c_str(), &info) != 0) continue;
            const auto modified = std::chrono::system_clock::from_time_t(info.st_mtim.tv_sec) +
                                  std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                      std::chrono::nanoseconds(info.st_mtim.tv_nsec));
            if (modified < startedAt) {
                // A folder the archive left without permissions is opened up to be emptied.
                if (S_ISDIR(info.st_mode)) {
                    // The iterator yields a folder before it enters it, so the mode is changed in
                    // time for the descent. Links are passed over because chmod would act on what
                    // they point to.
                    for (fs::recursive_directory_iterator inner(it->path(), ignored), stop;
                         !ignored && inner != stop; inner.increment(ignored))
                        if (inner->is_directory(ignored) && !inner->is_symlink(ignored))
                            ::chmod(inner->path().c_str(), 0700);
                    ignored.clear();
                }
                // For a leftover link this removes the link and leaves its target alone.
                fs::remove_all(it->path(), ignored);
            }
            continue;
        }
        std::error_code statusError;
        if (UpdateBuild::isValid(name) && fs::is_directory(it->symlink_status(statusError))) builds.push_back(name);
    }
    // Without a usable key no record could verify, so every release would look broken and be
    // deleted below; hence the return before any of them is judged.
    const auto key = UpdateSignature::decodeBase64(publicKey);
    if (!key || key->size() != UpdateSignature::publicKeyBytes) return;

    std::vector<std::string> whole;
    for (const auto& build : builds)
        if (isWholeRelease(versions, build, publicKey)) whole.push_back(build);
    // Sorts from oldest to newest, for instance 148, 149, 150, so that back() is the newest.
    std::sort(whole.begin(), whole.end(),
              [](const std::string& a, const std::string& b) { return UpdateBuild::isNewer(b, a); });

    const fs::path link = versions / std::string(currentLinkName);
    const fs::path named = fs::read_symlink(link, error);
    std::string current = error ? std::string() : named.string();
    // An unreadable link gives an empty name, which is never among the whole releases, so it is
    // handled like a link to a broken one.
    if (std::find(whole.begin(), whole.end(), current) == whole.end()) {
        current = whole.empty() ? std::string() : whole.back();
        std::error_code ignored;
        if (current.empty()) {
            // Only a link is removed; a real file or folder of that name stays.
            if (fs::is_symlink(fs::symlink_status(link, ignored))) fs::remove(link, ignored);
        } else if (relink(versions, current)) {
            // A failed sync is tolerated, since the link can be repaired again at the next start.
            try {
                UpdateFiles::syncFolder(versions);
            } catch (const UpdateError&) {
            }
        }
    }
    std::set<std::string> keep;
    if (!current.empty()) {
        keep.insert(current);
        // Walks from the newest down to the first build older than `current`. With 148, 149 and
        // 150 whole and `current` at 149, it passes 150 and 149 and keeps 148; 150 is then removed
        // unless it is running.
        for (auto it = whole.rbegin(); it != whole.rend(); ++it)
            if (UpdateBuild::isNewer(current, *it)) {
                keep.insert(*it);
                break;
            }
    }
    // The program running now may live in one of them.
    const fs::path inside = runningProgram.lexically_relative(versions);
    // For a program at `versions`/150/bin/murmurline the relative path begins with 150, which is
    // kept. A program outside gives a path that begins with `..`, which is no build. The paths are
    // compared as text, without resolving links.
    if (!inside.empty() && UpdateBuild::isValid(inside.begin()->string())) keep.insert(inside.begin()->string());
    // `builds` also holds the folders that failed isWholeRelease, so broken releases go as well.
    for (const auto& build : builds) {
        if (keep.count(build)) continue;
        std::error_code ignored;
        fs::remove_all(versions / build, ignored);
    }
}

}  // namespace murmurline
