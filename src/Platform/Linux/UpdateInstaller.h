#pragma once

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
// `current` link beside the builds names the one to run. The archive is downloaded into a
// private staging folder, its signature checked before a byte of it is unpacked, unpacked
// there, and only then moved into place and the link switched by renaming a new link over
// it. Until that rename nothing the running version uses has changed, and a failure at any
// step removes what the attempt made.
class UpdateInstaller {
public:
    static constexpr std::string_view currentLinkName = "current";
    // Where a release keeps the program, relative to its folder.
    static constexpr std::string_view executablePath = "bin/murmurline";

    struct Options {
        std::filesystem::path versionsFolder;  // $XDG_DATA_HOME/murmurline/versions
        std::string publicKey;                 // Ed25519, standard Base64
        CurlUpdateTransfer::Options transfer;
    };
    // Bytes received so far of the announced length.
    using Progress = std::function<void(std::uint64_t received, std::uint64_t total)>;

    explicit UpdateInstaller(Options options);

    // Returns the program to relaunch, reached through the `current` link. Throws UpdateError,
    // or CancellationError on a stop request before the link was switched.
    std::filesystem::path install(const SoftwareUpdateDriver::Item& item, const Progress& progress,
                                  std::stop_token stop) const;

    // `$XDG_DATA_HOME/murmurline/versions`, by default under `~/.local/share`.
    static std::filesystem::path standardVersionsFolder();

    // The program of the release the `current` link names, when that release is newer than
    // `runningBuild` and its program is there to run. The copy a user starts from the
    // desktop's menu is the one the system installed; it hands over to this one, or every
    // update would last only until the next launch.
    static std::optional<std::filesystem::path> newerInstalledProgram(const std::filesystem::path& versionsFolder,
                                                                      std::string_view runningBuild);

private:
    Options options_;
};

}  // namespace murmurline
