#pragma once

#include "Platform/DefaultsStore.h"

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace murmurline {

// What the trigger key does besides dictation. Linux has no system-wide setting for it, so
// the preference lives in a domain of our own, a defaults file beside the application's; no
// system setting is ever changed. The coordinator sets it to `doNothing` once and checks it
// with `isSystemShortcutDisabled`.
struct FnUsagePreference {
    static constexpr std::string_view domain = "org.murmurline.Murmurline.FnUsage";
    static constexpr std::string_view key = "FnUsageType";
    static constexpr std::int64_t doNothing = 0;

    // The domain's file: `<domain>.json` in the folder of the application's defaults file.
    static std::filesystem::path domainFile(const std::filesystem::path& applicationDefaultsFile);

    // True exactly when the value is a number equal to 0; absent or anything else is false.
    static bool isSystemShortcutDisabled(const DefaultsStore& domainStore);
};

}  // namespace murmurline
