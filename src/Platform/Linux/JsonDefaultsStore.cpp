#include "Platform/Linux/JsonDefaultsStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <limits>
#include <sstream>
#include <system_error>

#include "System/AppIdentity.h"
#include "System/Logger.h"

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

bool writeAll(int fd, const std::string& data) {
    size_t written = 0;
    while (written < data.size()) {
        ssize_t n = ::write(fd, data.data() + written, data.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        written += static_cast<size_t>(n);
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
        base = std::filesystem::temp_directory_path();
    }
    return base / std::string(folderName) / "defaults.json";
}

JsonDefaultsStore::JsonDefaultsStore(std::filesystem::path file) : file_(std::move(file)) {
    load();
}

void JsonDefaultsStore::load() {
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
    json root = json::parse(buffer.str(), nullptr, /*allow_exceptions=*/false);
    if (root.is_discarded()) {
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

bool JsonDefaultsStore::save() const {
    // A file that could be neither read nor moved aside is left for the user to look at.
    if (unreadable_) return false;
    json root = json::object();
    for (const auto& [key, text] : foreign_) root[key] = json::parse(text);
    for (const auto& [key, v] : values_) root[key] = toJson(v);
    const std::string data = root.dump(2) + "\n";

    std::error_code ec;
    const std::filesystem::path folder = file_.parent_path();
    std::filesystem::create_directories(folder, ec);
    // A name of its own in the same folder, so that the rename is atomic and no stale or
    // foreign file of a fixed name is ever written through.
    std::string hiddenName = ".";
    hiddenName.append(file_.filename().string()).append(".XXXXXX");
    std::string temporary = (folder / hiddenName).string();
    int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, data) && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (ok) ok = ::rename(temporary.c_str(), file_.c_str()) == 0;
    if (!ok) {
        ::unlink(temporary.c_str());
        return false;
    }
    // The rename is durable only once the folder's entry is on disk.
    const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    ok = ::fsync(dir) == 0;
    ::close(dir);
    return ok;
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
    if (auto it = foreign_.find(key); it != foreign_.end()) foreign_.erase(it);
    values_.insert_or_assign(std::string(key), std::move(value));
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
