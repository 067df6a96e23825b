#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "Platform/Linux/CurlUpdateTransfer.h"
#include "Platform/SoftwareUpdateDriver.h"

namespace murmurline {

// Installs a release beside the running one: `<versions>/<build>/` holds its files and the
// `current` link beside the builds names the one to run. The release's signed statement
// (build, version, archive length and digest) is verified and its build must be newer than
// the running one before anything is downloaded; the archive is downloaded into a private
// staging folder and must match the statement before a byte of it is unpacked; the unpacked
// tree gets the statement as its record, is synced to the disk, and only then is moved into
// place and the link switched by renaming a new link over it. Until that rename nothing the
// running version uses has changed, and a failure at any step removes what the attempt made.
class UpdateInstaller {
public:
    static constexpr std::string_view currentLinkName = "current";
    // Where a release keeps the program, relative to its folder.
    static constexpr std::string_view executablePath = "bin/murmurline";

    struct Options {
        std::filesystem::path versionsFolder;  // $XDG_DATA_HOME/Vocalith/versions
        std::string publicKey;                 // Ed25519, standard Base64
        std::string currentBuild;              // the running build; only newer ones install
        CurlUpdateTransfer::Options transfer;
    };
    // Bytes received so far of the announced length.
    using Progress = std::function<void(std::uint64_t received, std::uint64_t total)>;

    explicit UpdateInstaller(Options options);

    // Returns the program to relaunch, reached through the `current` link. Throws UpdateError,
    // or CancellationError on a stop request before the link was switched.
    std::filesystem::path install(const SoftwareUpdateDriver::Item& item, const Progress& progress,
                                  std::stop_token stop) const;

    // `$XDG_DATA_HOME/Vocalith/versions`, by default under `~/.local/share`.
    static std::filesystem::path standardVersionsFolder();
    // Where the highest build a feed has offered is kept: beside the versions folder.
    static std::filesystem::path standardFeedHistoryFile();

    // The program of the release the `current` link names, when that release's own signed
    // record verifies with `publicKey`, names the folder's build, and says it is newer than
    // `runningBuild`, and its program is there to run. The copy a user starts from the
    // desktop's menu is the one the system installed; it hands over to this one, or every
    // update would last only until the next launch.
    static std::optional<std::filesystem::path> newerInstalledProgram(
        const std::filesystem::path& versionsFolder, std::string_view runningBuild,
        std::string_view publicKey);

    // At start: removes staging folders and new links that attempts killed mid-way left and
    // that are older than `startedAt` (younger ones may be another attempt's, running now);
    // keeps the release `current` names and the newest one before it (and the folder of
    // `runningProgram`, when it lies here) and removes every other release; points `current`
    // at the newest whole release (signed record, program) when it names none, and removes
    // it when there is none. Without a usable key only the leftovers are removed. Never
    // throws; what cannot be removed stays.
    static void tidyVersionsFolder(const std::filesystem::path& versionsFolder,
                                   std::string_view publicKey,
                                   std::chrono::system_clock::time_point startedAt,
                                   const std::filesystem::path& runningProgram);

private:
    Options options_;
};

}  // namespace murmurline
