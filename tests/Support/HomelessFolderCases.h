#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Support/ScopedEnvironment.h"

namespace murmurline {

// The places a program without a home folder falls back to, as a table: each case is an
// environment with neither HOME nor `xdgVariable`, the runtime folder and TMPDIR set as the
// case says, and the folder the files must then go under. `usable` is an existing folder of
// the test's; a TMPDIR that is missing must never be chosen.
struct HomelessFolderCase {
    const char* name;
    std::optional<std::string> runtime;
    std::optional<std::string> temporary;
    std::filesystem::path folder;

    ScopedEnvironment environment(const char* xdgVariable) const {
        return ScopedEnvironment(
            {{xdgVariable, std::nullopt}, {"HOME", std::nullopt}, {"XDG_RUNTIME_DIR", runtime}, {"TMPDIR", temporary}});
    }
};

inline std::vector<HomelessFolderCase> homelessFolderCases(const std::filesystem::path& usable) {
    const std::string missing = (usable / "gone").string();
    return {
        {"a missing TMPDIR and a runtime folder", usable.string(), missing, usable},
        {"a missing TMPDIR and no runtime folder", std::nullopt, missing, "/tmp"},
        {"a usable TMPDIR and no runtime folder", std::nullopt, usable.string(), usable},
    };
}

}  // namespace murmurline
