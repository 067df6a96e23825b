#include "System/FnUsagePreference.h"

#include <string>

namespace murmurline {

std::filesystem::path FnUsagePreference::domainFile(const std::filesystem::path& applicationDefaultsFile) {
    return applicationDefaultsFile.parent_path() / (std::string(domain) + ".json");
}

bool FnUsagePreference::isSystemShortcutDisabled(const DefaultsStore& domainStore) {
    const auto value = domainStore.value(key);
    if (!value) return false;
    if (const auto* integer = std::get_if<std::int64_t>(&*value)) return *integer == doNothing;
    if (const auto* real = std::get_if<double>(&*value)) return *real == static_cast<double>(doNothing);
    return false;
}

}  // namespace murmurline
