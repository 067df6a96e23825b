#pragma once

#include "Platform/DefaultsStore.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace murmurline {

// A defaults domain kept as one JSON object in a file, which the user may edit. Every change
// is written under a temporary name of its own in the same folder, synced, renamed over the
// old file and the folder synced, so a crash leaves either the old or the new contents,
// never a torn file, and a change is on disk once `setValue` returns true.
//
// A file that cannot be read as preferences (not JSON, not an object, beyond
// `maximumFileSize` or nested deeper than `maximumNesting`) is moved aside under a name of
// its own ("defaults.json.corrupt", then "defaults.json.corrupt-2", ...) and the store starts
// empty; what went wrong is logged. Temporary files that an interrupted save left behind are
// removed when the file is read.
// Entries the program does not understand (objects, arrays, null, integers beyond 64 signed
// bits) are kept and written back, as long as the file stays one that this reader accepts;
// one that would not fit any more is dropped, largest first, and named in the log.
class JsonDefaultsStore final : public DefaultsStore {
public:
    static constexpr std::uintmax_t maximumFileSize = 1 << 20;
    // Open arrays and objects, the file's own object included. Preferences are flat; a tree
    // this deep is not one, and printing or copying it recurses once per level.
    static constexpr int maximumNesting = 64;
    // The folder under the configuration home; the name the user knows the program by.
    static constexpr std::string_view folderName = "Vocalith";

    // The application's own domain: $XDG_CONFIG_HOME/Vocalith/defaults.json, falling back
    // to ~/.config when XDG_CONFIG_HOME is unset or not absolute.
    static std::filesystem::path standardPath();

    explicit JsonDefaultsStore(std::filesystem::path file);

    std::optional<Value> value(std::string_view key) const override;
    // Refuses (false, logged, nothing changed) a key or text that is not valid UTF-8.
    bool setValue(std::string_view key, Value value) override;
    bool removeValue(std::string_view key) override;
    // One save for all of them; refused as a whole when any one would be.
    bool setValues(std::vector<std::pair<std::string, Value>> values) override;

    const std::filesystem::path& file() const { return file_; }

private:
    void load();
    void removeStaleTemporaryFiles() const;
    void setAside(const std::string& problem);
    // The file's text, or none when it would be larger than `maximumFileSize`.
    std::optional<std::string> serialized(bool withForeign = true) const;
    // Drops foreign entries, largest first, while the file would be too large; false when it
    // still would be.
    bool dropForeignUntilItFits();
    bool save() const;
    bool write(const std::string& data) const;

    std::filesystem::path file_;
    mutable std::mutex mutex_;
    std::map<std::string, Value, std::less<>> values_;
    // Entries kept for another version of the program, as JSON text.
    std::map<std::string, std::string, std::less<>> foreign_;
    // Set when a bad file could not be moved aside: it is never overwritten.
    bool unreadable_ = false;
};

}  // namespace murmurline
