/*
 * Opens a settings panel by finding an installed launcher and starting its command. For a place,
 * open walks the candidate entry names and looks each one up in the data folders; command reads
 * the entry's main group, and splitExec turns its Exec value into a program and arguments. An
 * entry that is missing, unusable or does not start moves the search on to the next, and open
 * returns false when none is left.
 */
#include "Platform/Linux/DesktopEntrySettings.h"

#include <QProcess>
#include <QString>
#include <QStringList>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace murmurline {

namespace {

// A null value gives an empty list, and empty parts are dropped: "/a::/b" gives "/a" and "/b".
std::vector<std::string> splitFolders(const char* value) {
    std::vector<std::string> folders;
    std::stringstream stream(value ? value : "");
    for (std::string folder; std::getline(stream, folder, ':');)
        if (!folder.empty()) folders.push_back(folder);
    return folders;
}

// Splits an Exec value into arguments by the desktop-entry quoting rules: double quotes group,
// a backslash escapes the next character inside them. Field codes (%f, %U, …) are dropped and
// "%%" is a literal percent sign.
std::optional<std::vector<std::string>> splitExec(const std::string& exec) {
    // For example, pavucontrol --tab="a b" %U gives two arguments, "pavucontrol" and "--tab=a b".
    // The quotes join onto the text before them, and the dropped field code leaves no empty
    // argument behind.
    std::vector<std::string> arguments;
    std::string current;
    // Set once an argument has begun, even if it has no characters yet, so that "" counts as an
    // empty argument while a run of spaces adds none.
    bool inQuotes = false, started = false;
    for (std::size_t i = 0; i < exec.size(); ++i) {
        const char c = exec[i];
        if (inQuotes) {
            if (c == '"') {
                inQuotes = false;
            } else if (c == '\\' && i + 1 < exec.size()) {
                current += exec[++i];
            } else {
                current += c;
            }
            continue;
        }
        if (c == '"') {
            inQuotes = started = true;
        } else if (c == ' ' || c == '\t') {
            if (started) arguments.push_back(std::exchange(current, {}));
            started = false;
        } else if (c == '%' && i + 1 < exec.size()) {
            // Steps over the code's letter whether or not it is kept. A percent sign that ends the
            // value has no letter and is taken literally below.
            if (exec[++i] == '%') {
                current += '%';
                started = true;
            }
        } else {
            current += c;
            started = true;
        }
    }
    // An unclosed quote makes the whole command unreadable. Past the next checks the list holds at
    // least one element, which open relies on when it takes the front as the program.
    if (inQuotes) return std::nullopt;
    if (started) arguments.push_back(current);
    if (arguments.empty()) return std::nullopt;
    return arguments;
}

}  // namespace

DesktopEntrySettings::DesktopEntrySettings(std::vector<std::filesystem::path> dataFolders)
    : dataFolders_(std::move(dataFolders)) {}

std::vector<std::filesystem::path> DesktopEntrySettings::standardDataFolders() {
    std::vector<std::filesystem::path> folders;
    if (const char* home = std::getenv("XDG_DATA_HOME"); home && *home)
        folders.emplace_back(home);
    else if (const char* user = std::getenv("HOME"); user && *user)
        folders.emplace_back(std::filesystem::path(user) / ".local/share");
    // The fallback folders apply when the variable is unset, empty or holds nothing but colons.
    auto system = splitFolders(std::getenv("XDG_DATA_DIRS"));
    if (system.empty()) system = {"/usr/local/share", "/usr/share"};
    for (auto& folder : system) folders.emplace_back(folder);
    return folders;
}

std::vector<std::string> DesktopEntrySettings::entriesFor(Place place) {
    switch (place) {
        case Place::microphonePrivacy:
            // Linux grants the microphone through the audio server, so its sound settings are
            // where an input is switched on or chosen.
            return {"gnome-sound-panel.desktop", "kcm_pulseaudio.desktop",
                    "org.pulseaudio.pavucontrol.desktop", "pavucontrol.desktop",
                    "pavucontrol-qt.desktop"};
        case Place::inputPrivacy:
            // With no candidates, open returns false at once.
            return {};
    }
    return {};
}

std::optional<std::vector<std::string>> DesktopEntrySettings::command(const std::filesystem::path& entry) {
    std::ifstream file(entry);
    if (!file) return std::nullopt;
    bool inMainGroup = false, isApplication = false, hidden = false;
    std::optional<std::string> exec;
    for (std::string line; std::getline(file, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            // Other groups, such as desktop actions, can have an Exec of their own that must not
            // replace the main one.
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        if (!inMainGroup) continue;
        const auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        std::string key = line.substr(0, equals), value = line.substr(equals + 1);
        while (!key.empty() && key.back() == ' ') key.pop_back();
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        if (key == "Type") isApplication = value == "Application";
        if (key == "Hidden" && value == "true") hidden = true;
        // A repeated key overrides the earlier one. The value is split after the whole group is
        // read, since Type and Hidden may follow Exec.
        if (key == "Exec") exec = value;
    }
    if (!isApplication || hidden || !exec) return std::nullopt;
    return splitExec(*exec);
}

bool DesktopEntrySettings::open(Place place) {
    // Names are the outer loop, so an earlier panel in any folder comes before a later panel in
    // the first folder.
    for (const auto& name : entriesFor(place)) {
        for (const auto& folder : dataFolders_) {
            const auto entry = folder / "applications" / name;
            // With an error code, an unreadable folder counts as a missing entry instead of
            // throwing.
            std::error_code error;
            if (!std::filesystem::is_regular_file(entry, error)) continue;
            const auto arguments = command(entry);
            if (!arguments) continue;
            QStringList rest;
            for (std::size_t i = 1; i < arguments->size(); ++i)
                rest << QString::fromStdString((*arguments)[i]);
            // Started directly, never through a shell, so nothing in the entry is interpreted.
            if (QProcess::startDetached(QString::fromStdString(arguments->front()), rest)) return true;
        }
    }
    return false;
}

}  // namespace murmurline
