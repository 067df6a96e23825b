#pragma once

#include "Platform/DesktopSettings.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace murmurline {

// Opens the desktop's settings through the launchers it installs: the first desktop entry
// found, in the XDG data folders, of the panels known for a place. Linux desktops register no
// settings address to open, and none has a place for input-device access.
class DesktopEntrySettings final : public DesktopSettings {
public:
    // `dataFolders` in search order; by default $XDG_DATA_HOME, then $XDG_DATA_DIRS.
    explicit DesktopEntrySettings(std::vector<std::filesystem::path> dataFolders = standardDataFolders());

    bool open(Place place) override;

    static std::vector<std::filesystem::path> standardDataFolders();
    static std::vector<std::string> entriesFor(Place place);
    // The program and arguments of an entry's Exec key, with field codes removed; none when
    // the entry is hidden, not an application, or its command cannot be read.
    static std::optional<std::vector<std::string>> command(const std::filesystem::path& entry);

private:
    std::vector<std::filesystem::path> dataFolders_;
};

}  // namespace murmurline
