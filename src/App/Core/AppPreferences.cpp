#include "App/Core/AppPreferences.h"

#include "System/VocalithLog.h"

namespace murmurline {
namespace {

void reportUnsaved(bool saved, std::string_view key) {
    if (!saved)
        VocalithLog::dictation().error("Preference " + std::string(key) +
                                       " could not be saved; it holds for this session only");
}

}  // namespace

bool AppPreferences::flag(std::string_view key) const {
    auto value = defaults_.value(key);
    if (!value) return false;
    if (auto* b = std::get_if<bool>(&*value)) return *b;
    // A number stored by hand reads as the Boolean it stands for.
    if (auto* i = std::get_if<std::int64_t>(&*value)) return *i != 0;
    if (auto* d = std::get_if<double>(&*value)) return *d != 0;
    return false;
}

void AppPreferences::setFlag(std::string_view key, bool value) {
    reportUnsaved(defaults_.setValue(key, value), key);
}

std::optional<std::string> AppPreferences::text(std::string_view key) const {
    auto value = defaults_.value(key);
    if (!value) return std::nullopt;
    if (auto* s = std::get_if<std::string>(&*value)) return *s;
    return std::nullopt;
}

void AppPreferences::setText(std::string_view key, std::optional<std::string> value) {
    if (value)
        reportUnsaved(defaults_.setValue(key, std::move(*value)), key);
    else
        reportUnsaved(defaults_.removeValue(key), key);
}

}  // namespace murmurline
