#pragma once

#include "Platform/DefaultsStore.h"

#include <filesystem>
#include <map>
#include <mutex>

namespace murmurline {

// A defaults domain kept as one JSON object in a file. Every change rewrites the file under a
// temporary name and renames it over the old one, so a crash leaves either the old or the
// new contents, never a torn file.
class JsonDefaultsStore final : public DefaultsStore {
public:
    // The application's own domain: $XDG_CONFIG_HOME/murmurline/defaults.json, falling back
    // to ~/.config when XDG_CONFIG_HOME is unset or not absolute.
    static std::filesystem::path standardPath();

    explicit JsonDefaultsStore(std::filesystem::path file);

    std::optional<Value> value(std::string_view key) const override;
    bool setValue(std::string_view key, Value value) override;
    bool removeValue(std::string_view key) override;

    const std::filesystem::path& file() const { return file_; }

private:
    void load();
    bool save() const;

    std::filesystem::path file_;
    mutable std::mutex mutex_;
    std::map<std::string, Value, std::less<>> values_;
};

}  // namespace murmurline
