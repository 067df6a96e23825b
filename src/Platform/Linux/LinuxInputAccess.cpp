/*
 * Answers whether this process can watch keys and post a paste, which key triggers it, and which
 * shell commands would open the devices. `isGranted` first asks the X display for its extensions,
 * then falls back to the device nodes. For those, `eventNodes` reads the kernel's key bitmaps to
 * tell keyboards apart and `mayOpen` works out the permissions from owner, groups, mode and access
 * list. The node checks are made afresh at each question, so a newly applied rule shows without a
 * restart; the credentials are those given at construction.
 */
#include "Platform/Linux/LinuxInputAccess.h"

#include "Platform/Linux/EvdevKeyboardEventTap.h"
#include "Platform/Linux/X11Display.h"

#include <X11/Xlib.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>

namespace murmurline {

namespace {

// Evdev key codes, used directly as positions in the bitmap from `keyBits`. `keyFn` is 464, which
// with 64-bit words is bit 16 of word 7, counted from the least significant.
constexpr int keyEscape = 1;
constexpr int keyRightControl = 97;
constexpr int keyFn = 0x1d0;

// The kernel's key bitmap of an event node: words of an unsigned long, in hexadecimal, the
// most significant first.
std::vector<bool> keyBits(const std::filesystem::path& file) {
    // A file that cannot be opened yields no words and so an empty bitmap; `has` then answers
    // false for any code and the node does not count as a keyboard.
    std::ifstream in(file);
    std::vector<unsigned long long> words;
    std::string word;
    while (in >> word) words.push_back(std::stoull(word, nullptr, 16));
    constexpr std::size_t bitsPerWord = sizeof(unsigned long) * CHAR_BIT;
    std::vector<bool> bits(words.size() * bitsPerWord);
    // Words are taken from the end, so that bit positions equal key codes. With 64-bit words,
    // "10000 0 fffe" gives i = 0 the word fffe (codes 1 to 15) and i = 2 the word 10000, whose bit
    // 16 is code 2 * 64 + 16 = 144.
    for (std::size_t i = 0; i < words.size(); ++i) {
        const unsigned long long value = words[words.size() - 1 - i];
        for (std::size_t b = 0; b < bitsPerWord; ++b)
            if (value >> b & 1) bits[i * bitsPerWord + b] = true;
    }
    return bits;
}

// The bitmap is only as long as the words the file held, so a code past its end means the key is
// absent.
bool has(const std::vector<bool>& bits, int code) {
    return code >= 0 && static_cast<std::size_t>(code) < bits.size() && bits[static_cast<std::size_t>(code)];
}

// udev's own test for a keyboard (ID_INPUT_KEYBOARD): every key from Escape to D, the first
// word of the bitmap but its reserved bit. A power button or a joystick has keys, not these.
bool isKeyboard(const std::vector<bool>& bits) {
    for (int code = keyEscape; code < 32; ++code)
        if (!has(bits, code)) return false;
    return true;
}

// A POSIX access list, as the kernel stores it in the node's extended attribute.
struct AccessEntry {
    std::uint16_t tag;
    std::uint16_t permissions;
    std::uint32_t id;
};
// The owner's and others' entries have no constant here because the mode carries the same bits.
// The mode's group bits show the mask once a list exists, so the owning group's real permissions
// must come from its `aclGroupObject` entry.
constexpr std::uint16_t aclUser = 0x02, aclGroupObject = 0x04, aclGroup = 0x08, aclMask = 0x10;

std::vector<AccessEntry> accessList(const std::filesystem::path& node) {
    std::array<char, 4096> buffer{};
    // A node without a list gives -1 and so an empty result, which sends `mayOpen` to the plain
    // mode bits.
    const ssize_t size = ::getxattr(node.c_str(), "system.posix_acl_access", buffer.data(), buffer.size());
    std::vector<AccessEntry> entries;
    if (size < 4) return entries;
    // Four bytes of header precede records of eight bytes: 44 bytes hold (44 - 4) / 8 = 5 entries.
    // An incomplete record at the end is not read.
    for (std::size_t at = 4; at + 8 <= static_cast<std::size_t>(size); at += 8) {
        AccessEntry entry{};
        std::memcpy(&entry.tag, buffer.data() + at, 2);
        std::memcpy(&entry.permissions, buffer.data() + at + 2, 2);
        std::memcpy(&entry.id, buffer.data() + at + 4, 4);
        entries.push_back(entry);
    }
    return entries;
}

}  // namespace

LinuxInputAccess::Credentials LinuxInputAccess::Credentials::ofThisProcess() {
    Credentials credentials;
    credentials.uid = ::geteuid();
    // `getgroups` need not include the effective group, so it is added by itself. A duplicate does
    // no harm, as the list is only searched.
    credentials.groups.push_back(::getegid());
    // Called with size 0 it only returns the count; the second call fills the list, and just the
    // number it reports is copied.
    const int count = ::getgroups(0, nullptr);
    if (count > 0) {
        std::vector<gid_t> groups(static_cast<std::size_t>(count));
        const int read = ::getgroups(count, groups.data());
        if (read > 0) credentials.groups.insert(credentials.groups.end(), groups.begin(), groups.begin() + read);
    }
    return credentials;
}

LinuxInputAccess::Paths LinuxInputAccess::systemPaths() { return {}; }

LinuxInputAccess::LinuxInputAccess(bool useX11, std::function<std::string()> triggerKeyName, Paths paths,
                                   Credentials credentials)
    : useX11_(useX11),
      triggerKeyName_(std::move(triggerKeyName)),
      paths_(std::move(paths)),
      credentials_(std::move(credentials)) {}

// The first class that matches decides, even when a later one would grant more: owner, named user,
// groups, then others. An owner with mode 0060 is refused although the group may read and write.
bool LinuxInputAccess::mayOpen(const std::filesystem::path& node, bool write, const Credentials& credentials) {
    struct stat status {};
    // Comes before the superuser's shortcut, so a missing node is refused to root as well.
    if (::stat(node.c_str(), &status) != 0) return false;
    // The superuser opens any node for reading and writing.
    if (credentials.uid == 0) return true;
    const unsigned wanted = write ? 2u : 4u;
    const auto grants = [wanted](unsigned permissions) { return (permissions & wanted) == wanted; };
    if (status.st_uid == credentials.uid) return grants((status.st_mode >> 6) & 7u);

    const auto inGroups = [&](gid_t gid) {
        return std::find(credentials.groups.begin(), credentials.groups.end(), gid) != credentials.groups.end();
    };
    const std::vector<AccessEntry> entries = accessList(node);
    if (entries.empty()) {
        if (inGroups(status.st_gid)) return grants((status.st_mode >> 3) & 7u);
        return grants(status.st_mode & 7u);
    }
    // With an access list, named users come before the groups, and the mask bounds both.
    unsigned mask = 7;
    for (const auto& entry : entries)
        if (entry.tag == aclMask) mask = entry.permissions;
    // An entry naming the user is final, whatever the groups would give. Permissions 6 under mask
    // 6 grant reading and writing; under mask 4 they leave 6 & 4 = 4, and writing is refused.
    for (const auto& entry : entries)
        if (entry.tag == aclUser && entry.id == credentials.uid) return grants(entry.permissions & mask);
    // Unlike the user's entry, one refusing group does not settle it: another matching group may
    // still grant. If some matched and none granted, the answer is no, without falling through to
    // the bits for others.
    bool groupMatched = false;
    for (const auto& entry : entries) {
        const bool matches = (entry.tag == aclGroupObject && inGroups(status.st_gid)) ||
                             (entry.tag == aclGroup && inGroups(static_cast<gid_t>(entry.id)));
        if (!matches) continue;
        groupMatched = true;
        if (grants(entry.permissions & mask)) return true;
    }
    if (groupMatched) return false;
    return grants(status.st_mode & 7u);
}

std::vector<LinuxInputAccess::EventNode> LinuxInputAccess::eventNodes() const {
    std::vector<EventNode> nodes;
    std::error_code error;
    // With the error code, a folder that cannot be opened gives an empty iteration instead of an
    // exception, hence no nodes.
    for (const auto& entry : std::filesystem::directory_iterator(paths_.devices, error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("event", 0) != 0) continue;
        // The device node and its class folder share a name: event3 under `devices` is described
        // by event3/device/capabilities/key under `classes`.
        const auto bits = keyBits(paths_.classes / name / "device" / "capabilities" / "key");
        nodes.push_back({entry.path(), isKeyboard(bits), has(bits, keyFn)});
    }
    return nodes;
}

bool LinuxInputAccess::hasReadableKeyboard(const std::vector<EventNode>& nodes) const {
    return std::any_of(nodes.begin(), nodes.end(), [this](const EventNode& node) {
        return node.keyboard && mayOpen(node.node, false, credentials_);
    });
}

// Both halves are needed, reading keys and posting the paste. The single check of `uinput` goes
// first and spares the folder scan when it fails.
bool LinuxInputAccess::hasDeviceAccess() const {
    return mayOpen(paths_.uinput, true, credentials_) && hasReadableKeyboard(eventNodes());
}

bool LinuxInputAccess::displayGrants() const {
    if (!useX11_) return false;
    Display* display = qtX11Display();
    if (!display) return false;
    int opcode = 0, event = 0, error = 0;
    return XQueryExtension(display, "XTEST", &opcode, &event, &error) &&
           XQueryExtension(display, "XInputExtension", &opcode, &event, &error);
}

bool LinuxInputAccess::isGranted() const { return displayGrants() || hasDeviceAccess(); }

std::string LinuxInputAccess::keyLabel(int code) {
    // These are spelled out because the general rule below would run the words together: LEFTCTRL
    // would read "Leftctrl".
    switch (code) {
        case keyFn: return "Fn";
        case keyRightControl: return "Right Ctrl";
        case 29: return "Left Ctrl";
        case 100: return "Right Alt";
        case 56: return "Left Alt";
        case 54: return "Right Shift";
        case 42: return "Left Shift";
        case 125: return "Left Super";
        case 126: return "Right Super";
        case 58: return "Caps Lock";
        case 70: return "Scroll Lock";
        case 119: return "Pause";
        case 127: return "Menu";
        default: break;
    }
    std::string name = EvdevKeyboardEventTap::keyName(code);
    if (name.rfind("KEY_", 0) == 0) name = name.substr(4);
    // "F13" stays; "INSERT" reads "Insert".
    if (name.size() > 1 && !(name[0] == 'F' && std::isdigit(static_cast<unsigned char>(name[1])))) {
        // Starts at 1 to keep the capital: KEY_SPACE becomes SPACE, then "Space". The cast keeps a
        // negative char out of `tolower`, where it would be undefined.
        for (std::size_t i = 1; i < name.size(); ++i)
            name[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
    }
    return name;
}

// A chosen name that matches no key gives an empty label rather than the default key's, so the two
// cases stay distinguishable.
std::string LinuxInputAccess::triggerKeyLabel() const {
    const std::string chosen = triggerKeyName_ ? triggerKeyName_() : std::string();
    if (!chosen.empty()) {
        const auto code = EvdevKeyboardEventTap::keyCodeNamed(chosen);
        return code ? keyLabel(*code) : std::string();
    }
    // As the watches choose: the evdev watch runs first wherever the devices are open to it
    // (on Wayland it is the only one), and takes Fn where a keyboard it opens reports it; the
    // X11 watch cannot see Fn.
    const bool evdevWatches = !displayGrants() || hasDeviceAccess();
    if (evdevWatches) {
        // Before access is granted the keyboards may not be readable, so a keyboard that reports
        // Fn counts by its bitmap alone; the label then names the key that will apply after the
        // grant. Once granted, the node must also be readable.
        const bool granted = hasDeviceAccess();
        for (const auto& node : eventNodes())
            if (node.reportsFn && (granted ? mayOpen(node.node, false, credentials_) : node.keyboard))
                return keyLabel(keyFn);
    }
    return keyLabel(keyRightControl);
}

std::string LinuxInputAccess::grantCommands() const {
    if (isGranted()) return {};
    std::ostringstream commands;
    const bool ruleInstalled = std::any_of(paths_.rules.begin(), paths_.rules.end(), [](const auto& path) {
        std::error_code error;
        return std::filesystem::exists(path, error);
    });
    // The rule text ends in a newline, so the closing EOF stands on its own line as the shell
    // requires. The quotes around the first EOF keep the shell from expanding anything inside the
    // rule.
    if (!ruleInstalled)
        commands << "sudo tee " << localRulePath << " >/dev/null <<'EOF'\n" << rule << "EOF\n";
    std::error_code error;
    if (!std::filesystem::exists(paths_.uinput, error)) commands << "sudo modprobe uinput\n";
    // Given even when a rule is already installed: reloading makes udev read it, and triggering
    // applies it to devices that are already present.
    commands << "sudo udevadm control --reload && sudo udevadm trigger\n";
    return commands.str();
}

}  // namespace murmurline
