#include "Platform/Linux/JsonDefaultsStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <limits>
#include <sstream>
#include <system_error>
#include <vector>

#include "Base/DurableFile.h"
#include "Inference/Core/ForeignJson.h"
#include "Platform/TemporaryFolders.h"
#include "Base/AppIdentity.h"
#include "Base/Logger.h"

namespace murmurline {
namespace {

using json = nlohmann::json;

const Logger& preferencesLog() {
    static const Logger log(std::string(AppIdentity::bundleIdentifier), "preferences");
    return log;
}

// The value as the program reads it, or none for what it does not understand; that stays
// in the file untouched.
std::optional<DefaultsStore::Value> fromJson(const json& j) {
    if (j.is_boolean()) return j.get<bool>();
    if (j.is_number_unsigned()) {
        const auto number = j.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    if (j.is_number_integer()) return j.get<std::int64_t>();
    if (j.is_number_float()) return j.get<double>();
    if (j.is_string()) return j.get<std::string>();
    return std::nullopt;
}

json toJson(const DefaultsStore::Value& v) {
    return std::visit([](const auto& x) { return json(x); }, v);
}

// Well-formed UTF-8 as JSON requires it: no overlong forms, surrogates or code points beyond
// U+10FFFF.
bool isValidUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        std::size_t length;
        char32_t point;
        if (byte < 0x80) {
            ++i;
            continue;
        } else if ((byte & 0xE0) == 0xC0) {
            length = 2;
            point = byte & 0x1F;
        } else if ((byte & 0xF0) == 0xE0) {
            length = 3;
            point = byte & 0x0F;
        } else if ((byte & 0xF8) == 0xF0) {
            length = 4;
            point = byte & 0x07;
        } else {
            return false;
        }
        if (i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            point = (point << 6) | (next & 0x3F);
        }
        static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (point < smallest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

std::string describe(const json& root) {
    switch (root.type()) {
        case json::value_t::array: return "an array";
        case json::value_t::string: return "a string";
        case json::value_t::boolean: return "a flag";
        case json::value_t::null: return "null";
        default: return "a number";
    }
}

}  // namespace

std::filesystem::path JsonDefaultsStore::standardPath() {
    std::filesystem::path base;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') {
        base = xdg;
    } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
        base = std::filesystem::path(home) / ".config";
    } else {
        base = TemporaryFolders::preferredFolder();
    }
    return base / std::string(folderName) / "defaults.json";
}

JsonDefaultsStore::JsonDefaultsStore(std::filesystem::path file) : file_(std::move(file)) {
    load();
}

// A save killed between creating its temporary file and renaming it leaves that file behind,
// and every later kill adds one. They carry this store's own name pattern
// (".defaults.json.XXXXXX"); one program runs per user, so none of them is being written.
void JsonDefaultsStore::removeStaleTemporaryFiles() const {
    const std::string prefix = "." + file_.filename().string() + ".";
    const std::filesystem::path folder = file_.parent_path().empty() ? "." : file_.parent_path();
    std::error_code ec;
    std::filesystem::directory_iterator entries(folder, ec);
    if (ec) return;
    int removed = 0;
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename().string();
        if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
        const std::string_view suffix = std::string_view(name).substr(prefix.size());
        if (!std::all_of(suffix.begin(), suffix.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
            continue;
        std::error_code kind;
        if (!entry.is_regular_file(kind) || entry.is_symlink(kind)) continue;
        if (::unlink(entry.path().c_str()) == 0) ++removed;
    }
    if (removed > 0)
        preferencesLog().notice("Removed " + std::to_string(removed) + " temporary preferences file" +
                                (removed == 1 ? "" : "s") + " left in " + folder.string() + " by an interrupted save");
}

void JsonDefaultsStore::load() {
    removeStaleTemporaryFiles();
    std::error_code ec;
    const auto size = std::filesystem::file_size(file_, ec);
    if (ec) return;
    // Preferences are a handful of short values; a file far beyond that is not ours to read
    // into memory.
    if (size > maximumFileSize) {
        setAside("is larger than " + std::to_string(maximumFileSize) + " bytes");
        return;
    }
    std::ifstream in(file_, std::ios::binary);
    if (!in) return;
    std::stringstream buffer;
    buffer << in.rdbuf();
    json root;
    try {
        root = parseForeignJson(buffer.str(), maximumNesting);
    } catch (const ForeignJsonTooDeep&) {
        setAside("nests deeper than " + std::to_string(maximumNesting) + " levels");
        return;
    } catch (const json::exception&) {
        setAside("is not valid JSON");
        return;
    }
    if (!root.is_object()) {
        setAside("holds " + describe(root) + " instead of an object of preferences");
        return;
    }
    for (auto& [key, item] : root.items()) {
        if (auto v = fromJson(item))
            values_.emplace(key, std::move(*v));
        else
            foreign_.insert_or_assign(key, item.dump());
    }
    if (!dropForeignUntilItFits()) {
        values_.clear();
        setAside("would be larger than " + std::to_string(maximumFileSize) + " bytes once written back");
    }
}

// Keeps the unreadable file for the user instead of overwriting it with the next write, and
// never over an earlier one.
void JsonDefaultsStore::setAside(const std::string& problem) {
    std::filesystem::path aside;
    bool moved = false;
    for (int n = 1; n < 1000 && !moved; ++n) {
        aside = file_;
        aside += n == 1 ? std::string(".corrupt") : ".corrupt-" + std::to_string(n);
        // A hard link fails rather than replace a file of that name; where the file system
        // has no hard links, a rename to a name that is free serves.
        if (::link(file_.c_str(), aside.c_str()) == 0) {
            ::unlink(file_.c_str());
            moved = true;
        } else if (errno == EPERM || errno == EOPNOTSUPP) {
            std::error_code ec;
            if (std::filesystem::exists(aside, ec)) continue;
            moved = ::rename(file_.c_str(), aside.c_str()) == 0;
            if (!moved) break;
        } else if (errno != EEXIST) {
            break;
        }
    }
    if (moved) {
        preferencesLog().error("The preferences file " + file_.string() + " " + problem +
                               "; moved it to " + aside.string() +
                               " and started with empty preferences");
    } else {
        preferencesLog().error("The preferences file " + file_.string() + " " + problem +
                               " and could not be moved aside (" + std::strerror(errno) +
                               "); started with empty preferences");
        unreadable_ = true;
    }
}

std::optional<std::string> JsonDefaultsStore::serialized(bool withForeign) const {
    json root = json::object();
    if (withForeign)
        for (const auto& [key, text] : foreign_) root[key] = json::parse(text);
    for (const auto& [key, v] : values_) root[key] = toJson(v);
    // Compact, as its size is what the reader limits.
    std::string data = root.dump() + "\n";
    if (data.size() > maximumFileSize) return std::nullopt;
    return data;
}

// Written back, numbers may take more room than the user wrote ("1e5" becomes "100000.0"),
// so a file the reader accepted can come out larger than it accepts.
bool JsonDefaultsStore::dropForeignUntilItFits() {
    // Worked out without printing the file again for every entry dropped.
    const auto entrySize = [](const std::string& key, std::size_t valueSize) {
        return json(key).dump().size() + 1 + valueSize + 1;  // the key, a colon, the value, a comma
    };
    std::size_t size = std::string_view("{}\n").size();
    for (const auto& [key, v] : values_) size += entrySize(key, toJson(v).dump().size());
    for (const auto& [key, text] : foreign_) size += entrySize(key, text.size());
    if (size > maximumFileSize) {
        std::vector<decltype(foreign_)::iterator> bySize;
        for (auto it = foreign_.begin(); it != foreign_.end(); ++it) bySize.push_back(it);
        std::stable_sort(bySize.begin(), bySize.end(),
                         [](const auto& a, const auto& b) { return a->second.size() > b->second.size(); });
        for (const auto& it : bySize) {
            if (size <= maximumFileSize) break;
            preferencesLog().error("Dropped the preference \"" + it->first + "\", which this version does not use: " +
                                   "with it the preferences file " + file_.string() + " would be larger than " +
                                   std::to_string(maximumFileSize) + " bytes");
            size -= entrySize(it->first, it->second.size());
            foreign_.erase(it);
        }
    }
    return serialized().has_value();
}

bool JsonDefaultsStore::save() const {
    // A file that could be neither read nor moved aside is left for the user to look at.
    if (unreadable_) return false;
    const auto data = serialized();
    return data && write(*data);
}

bool JsonDefaultsStore::write(const std::string& data) const {
    std::error_code ec;
    std::filesystem::create_directories(file_.parent_path(), ec);
    // A fresh name of its own (`.defaults.json.XXXXXX`, which the next start clears when a
    // save was cut short), so that no stale or foreign file of a fixed name is written through.
    return !DurableFile::replace(file_, data, {.name = {}, .mode = 0600});
}

std::optional<DefaultsStore::Value> JsonDefaultsStore::value(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

bool JsonDefaultsStore::setValue(std::string_view key, Value value) {
    const auto* text = std::get_if<std::string>(&value);
    if (!isValidUtf8(key) || (text && !isValidUtf8(*text))) {
        const std::string named = isValidUtf8(key) ? " \"" + std::string(key) + "\"" : "";
        preferencesLog().error("Refused to store the preference" + named +
                               ": its text is not valid UTF-8, which the preferences file " +
                               file_.string() + " cannot hold; the file is unchanged");
        return false;
    }
    std::lock_guard lock(mutex_);
    std::optional<Value> previous;
    if (const auto existing = values_.find(key); existing != values_.end()) previous = existing->second;
    values_.insert_or_assign(std::string(key), std::move(value));
    if (!serialized(/*withForeign=*/false)) {
        // The file would be one the reader refuses: what was there stays.
        if (previous) values_.insert_or_assign(std::string(key), std::move(*previous));
        else values_.erase(values_.find(key));
        preferencesLog().error("Refused to store the preference \"" + std::string(key) + "\": the preferences file " +
                               file_.string() + " would be larger than " + std::to_string(maximumFileSize) +
                               " bytes; the file is unchanged");
        return false;
    }
    if (auto it = foreign_.find(key); it != foreign_.end()) foreign_.erase(it);
    dropForeignUntilItFits();
    return save();
}

bool JsonDefaultsStore::setValues(std::vector<std::pair<std::string, Value>> values) {
    for (const auto& [key, value] : values) {
        const auto* text = std::get_if<std::string>(&value);
        if (!isValidUtf8(key) || (text && !isValidUtf8(*text))) {
            const std::string named = isValidUtf8(key) ? " \"" + key + "\"" : "";
            preferencesLog().error("Refused to store the preference" + named +
                                   ": its text is not valid UTF-8, which the preferences file " +
                                   file_.string() + " cannot hold; the file is unchanged");
            return false;
        }
    }
    std::lock_guard lock(mutex_);
    const auto previous = values_;
    for (auto& [key, value] : values) values_.insert_or_assign(key, std::move(value));
    if (!serialized(/*withForeign=*/false)) {
        values_ = previous;
        preferencesLog().error("Refused to store " + std::to_string(values.size()) + " preferences: the preferences file " +
                               file_.string() + " would be larger than " + std::to_string(maximumFileSize) +
                               " bytes; the file is unchanged");
        return false;
    }
    for (const auto& [key, value] : values)
        if (auto it = foreign_.find(key); it != foreign_.end()) foreign_.erase(it);
    dropForeignUntilItFits();
    return save();
}

bool JsonDefaultsStore::removeValue(std::string_view key) {
    std::lock_guard lock(mutex_);
    bool wasForeign = false;
    if (auto it = foreign_.find(key); it != foreign_.end()) {
        foreign_.erase(it);
        wasForeign = true;
    }
    auto it = values_.find(key);
    if (it == values_.end() && !wasForeign) return true;
    if (it != values_.end()) values_.erase(it);
    return save();
}

}  // namespace murmurline
