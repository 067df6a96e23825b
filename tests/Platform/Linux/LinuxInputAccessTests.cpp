/*
 * Checks how LinuxInputAccess answers for a given user: whether a keyboard may be read and uinput
 * written, which trigger key is named, and which shell commands are offered when access is
 * lacking. DeviceFolders builds a small device tree in a temporary folder, where add and addUinput
 * create nodes with a mode and an optional access list, and access then puts an invented asker in
 * front of those paths. The tests build the tree first and ask last. The final test needs no tree
 * and compares the built-in rule with the packaged rules file.
 */
#include "Platform/Linux/LinuxInputAccess.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <vector>

#include "Support/TemporaryFolder.h"

namespace murmurline {
namespace {

using Credentials = LinuxInputAccess::Credentials;

// The kernel's key bitmaps, as /sys/class/input/eventN/device/capabilities/key shows them.
constexpr const char* keyboardKeys = "1000000000007 ff9f207ac14057ff febeffdfffefffff fffffffffffffffe";
// The same keyboard with KEY_FN (word 7, bit 16).
constexpr const char* fnKeyboardKeys =
    "10000 0 0 0 1000000000007 ff9f207ac14057ff febeffdfffefffff fffffffffffffffe";
// Words are 64 bits in hex, highest word first, with leading zero words left out. The last word is
// word 0, so this is bit 52 of word 1: key code 64 + 52 = 116, KEY_POWER.
constexpr const char* powerButtonKeys = "10000000000000 0";
constexpr const char* joystickKeys = "ffff00000000 0 0 0 0";

// An access list entry naming the asking user, and the mask over it, as uaccess writes them.
struct Acl {
    unsigned user = 0;  // permissions given to the asking user by name
    // The kernel limits the named user to what the mask also holds: user 6 with mask 4 leaves 6 &
    // 4 = 4, read only.
    unsigned mask = 7;
};

struct Node {
    const char* name;
    const char* keys;
    mode_t mode;
    std::optional<Acl> acl = std::nullopt;
};

// Who asks, relative to the nodes the test made (they belong to whoever runs the test).
enum class Asker { owner, groupMember, stranger, superuser };

// Builds the list in the binary form setxattr takes, a 4-byte version and then 8-byte entries, 4 +
// 5 * 8 = 44 bytes here. A failed assertion leaves only this function: the test goes on without
// the list, but counts as failed.
void writeAcl(const std::filesystem::path& node, mode_t mode, const Acl& acl, uid_t user) {
    struct Entry {
        std::uint16_t tag, permissions;
        std::uint32_t id;
    };
    // The kernel insists on this order: owner, named user, group, mask, others. Only the named
    // user carries an id; the rest hold the undefined id 0xffffffff. Mode 0660 gives owner 6,
    // group 6 and others 0.
    const Entry entries[] = {{0x01, static_cast<std::uint16_t>(mode >> 6 & 7), 0xffffffff},
                             {0x02, static_cast<std::uint16_t>(acl.user), user},
                             {0x04, static_cast<std::uint16_t>(mode >> 3 & 7), 0xffffffff},
                             {0x10, static_cast<std::uint16_t>(acl.mask), 0xffffffff},
                             {0x20, static_cast<std::uint16_t>(mode & 7), 0xffffffff}};
    std::vector<char> value(4 + sizeof entries);
    const std::uint32_t version = 2;
    std::memcpy(value.data(), &version, 4);
    std::memcpy(value.data() + 4, entries, sizeof entries);
    ASSERT_EQ(::setxattr(node.c_str(), "system.posix_acl_access", value.data(), value.size(), 0), 0)
        << node << ": " << std::strerror(errno);
}

// A /dev/input, its /sys/class/input and a /dev/uinput of the test's making.
struct DeviceFolders {
    // Has to stay ahead of paths, whose initialiser calls folder.path().
    TemporaryFolder folder;
    LinuxInputAccess::Paths paths{folder.path() / "input", folder.path() / "class", folder.path() / "uinput",
                                  {folder.path() / "rules.d" / "70-vocalith.rules"}};
    static constexpr uid_t strangerUid = 4242;
    static constexpr uid_t memberUid = 4343;

    // Takes the folder's uid and gid as those of the nodes. The gid plus 1 is a group that doesn't
    // match, so the owner is recognised by uid alone and the stranger by neither.
    Credentials credentials(Asker asker) const {
        struct stat status {};
        ::stat(folder.path().c_str(), &status);
        switch (asker) {
            case Asker::owner: return {status.st_uid, {status.st_gid + 1}};
            case Asker::groupMember: return {memberUid, {status.st_gid + 1, status.st_gid}};
            case Asker::stranger: return {strangerUid, {status.st_gid + 1}};
            case Asker::superuser: return {0, {0}};
        }
        return {};
    }

    void add(const Node& node) {
        std::filesystem::create_directories(paths.devices);
        const auto path = paths.devices / node.name;
        // Opening the stream creates the empty node. The chmod after it is needed because the
        // umask trims a new file's mode, and it has to precede writeAcl because chmod on a file
        // with an access list rewrites the list's mask.
        std::ofstream(path) << "";
        ::chmod(path.c_str(), node.mode);
        if (node.acl) writeAcl(path, node.mode, *node.acl, strangerUid);
        const auto capabilities = paths.classes / node.name / "device" / "capabilities";
        std::filesystem::create_directories(capabilities);
        std::ofstream(capabilities / "key") << node.keys << "\n";
    }

    void addUinput(mode_t mode, std::optional<Acl> acl = std::nullopt) {
        std::ofstream(paths.uinput) << "";
        ::chmod(paths.uinput.c_str(), mode);
        if (acl) writeAcl(paths.uinput, mode, *acl, strangerUid);
    }

    // The lambda holds its own copy of triggerKey, since the returned object can call it after the
    // argument is gone.
    LinuxInputAccess access(Asker asker, std::string triggerKey = {}) const {
        return LinuxInputAccess(false, [triggerKey] { return triggerKey; }, paths, credentials(asker));
    }
};

// Both halves have to hold for the same asker. Under Debian's modes a group member reads event3
// through 0660 but meets a uinput at 0600, so the answer is no; a stranger with a 0666 uinput and
// a 0660 keyboard fails on the other half.
TEST(LinuxInputAccess, NeedsAKeyboardTheAskerMayReadAndAUinputItMayWrite) {
    // Over a 0600 uinput this gives the stranger 6 & 6 = 6. A group member isn't named in the list
    // and falls back to the group's bits, which are 0.
    const Acl readWrite{6, 6};
    const struct {
        const char* what;
        std::vector<Node> nodes;
        std::optional<mode_t> uinput;  // none: no /dev/uinput
        std::optional<Acl> uinputAcl;
        Asker asker;
        bool granted;
    } cases[] = {
        {"Debian's own modes: the input group reads keyboards, uinput is root's",
         {{"event3", keyboardKeys, 0660}}, 0600, std::nullopt, Asker::groupMember, false},
        {"a uinput the group may write too", {{"event3", keyboardKeys, 0660}}, 0660, std::nullopt,
         Asker::groupMember, true},
        {"outside the group", {{"event3", keyboardKeys, 0660}}, 0666, std::nullopt, Asker::stranger, false},
        {"the owner", {{"event3", keyboardKeys, 0600}}, 0600, std::nullopt, Asker::owner, true},
        {"a keyboard every user reads", {{"event3", keyboardKeys, 0604}}, 0666, std::nullopt, Asker::stranger, true},
        {"only a power button is readable",
         {{"event0", powerButtonKeys, 0666}, {"event3", keyboardKeys, 0600}}, 0666, std::nullopt, Asker::stranger,
         false},
        {"only a joystick is readable", {{"event7", joystickKeys, 0666}}, 0666, std::nullopt, Asker::stranger, false},
        {"one readable keyboard among closed nodes",
         {{"event0", powerButtonKeys, 0666}, {"event2", keyboardKeys, 0600}, {"event4", fnKeyboardKeys, 0660}},
         0660, std::nullopt, Asker::groupMember, true},
        {"the seat's access lists (a uaccess rule)", {{"event3", keyboardKeys, 0660, readWrite}}, 0600, readWrite,
         Asker::stranger, true},
        {"an access list whose mask takes the write away", {{"event3", keyboardKeys, 0660, readWrite}}, 0600,
         Acl{6, 4}, Asker::stranger, false},
        {"an access list naming someone else", {{"event3", keyboardKeys, 0660, readWrite}}, 0600, readWrite,
         Asker::groupMember, false},
        {"no uinput node", {{"event3", keyboardKeys, 0666}}, std::nullopt, std::nullopt, Asker::stranger, false},
        {"no keyboard at all", {}, 0666, std::nullopt, Asker::stranger, false},
        {"no input devices of any kind", {}, std::nullopt, std::nullopt, Asker::superuser, false},
        {"the superuser", {{"event3", keyboardKeys, 0600}}, 0600, std::nullopt, Asker::superuser, true},
    };
    for (const auto& c : cases) {
        DeviceFolders devices;
        for (const auto& node : c.nodes) devices.add(node);
        if (c.uinput) devices.addUinput(*c.uinput, c.uinputAcl);
        const LinuxInputAccess access = devices.access(c.asker);
        EXPECT_EQ(access.isGranted(), c.granted) << c.what;
        // Commands are offered exactly when access is lacking, so emptiness has to equal the
        // expected grant.
        EXPECT_EQ(access.grantCommands().empty(), c.granted) << c.what;
    }
}

// The label doesn't wait for access: an Fn keyboard at 0600 already gives the stranger Fn. Fn on a
// node without ordinary keys doesn't count, and a preference that names no key gives an empty
// label and not a fallback.
TEST(LinuxInputAccess, NamesTheKeyTheWatchWillListenTo) {
    const struct {
        const char* what;
        const char* keys;
        mode_t keyboardMode;
        const char* preference;
        const char* label;
    } cases[] = {
        {"a readable keyboard that reports Fn", fnKeyboardKeys, 0666, "", "Fn"},
        {"a keyboard without Fn", keyboardKeys, 0666, "", "Right Ctrl"},
        {"an Fn keyboard not yet readable: Fn once access is granted", fnKeyboardKeys, 0600, "", "Fn"},
        {"Fn only on a node that is not a keyboard and not readable", "10000 0 0 0 0 0 0 0", 0600, "", "Right Ctrl"},
        {"the preference", fnKeyboardKeys, 0666, "KEY_F13", "F13"},
        {"the preference naming Right Control", fnKeyboardKeys, 0666, "KEY_RIGHTCTRL", "Right Ctrl"},
        {"the preference naming Pause", keyboardKeys, 0666, "KEY_PAUSE", "Pause"},
        {"a preference that names no key", keyboardKeys, 0666, "KEY_NO_SUCH", ""},
    };
    for (const auto& c : cases) {
        DeviceFolders devices;
        devices.add({"event3", c.keys, c.keyboardMode});
        devices.addUinput(0666);
        EXPECT_EQ(devices.access(Asker::stranger, c.preference).triggerKeyLabel(), c.label) << c.what;
    }
}

// The two repairs are independent: a missing rule adds the tee command, a missing uinput node adds
// modprobe, and the reload closes the text in each case. Modes 0660 and 0600 keep the stranger
// without access throughout, because a granted asker gets no commands.
TEST(LinuxInputAccess, CommandsWriteTheRuleOnlyWhereItIsMissing) {
    const std::string writeRule = std::string("sudo tee ") + LinuxInputAccess::localRulePath;
    const std::string reload = "sudo udevadm control --reload && sudo udevadm trigger\n";
    const struct {
        const char* what;
        bool ruleInstalled;
        bool uinputPresent;
        bool writesRule, loadsUinput;
    } cases[] = {
        {"a fresh system", false, true, true, false},
        {"the rule installed, not yet applied", true, true, false, false},
        {"no uinput module loaded", true, false, false, true},
        {"neither", false, false, true, true},
    };
    for (const auto& c : cases) {
        DeviceFolders devices;
        devices.add({"event3", keyboardKeys, 0660});
        if (c.uinputPresent) devices.addUinput(0600);
        if (c.ruleInstalled) {
            std::filesystem::create_directories(devices.paths.rules.front().parent_path());
            std::ofstream(devices.paths.rules.front()) << LinuxInputAccess::rule;
        }
        const std::string commands = devices.access(Asker::stranger).grantCommands();
        EXPECT_EQ(commands.find(writeRule) != std::string::npos, c.writesRule) << c.what << "\n" << commands;
        if (c.writesRule) {
            EXPECT_NE(commands.find(LinuxInputAccess::rule), std::string::npos) << c.what;
        }
        EXPECT_EQ(commands.find("sudo modprobe uinput\n") != std::string::npos, c.loadsUinput) << c.what;
        EXPECT_TRUE(commands.ends_with(reload)) << c.what << "\n" << commands;
    }
}

// The commands write the rule the package installs, line for line.
TEST(LinuxInputAccess, TheRuleTheCommandsWriteIsThePackagedOne) {
    std::ifstream packaged(MURMURLINE_SOURCE_DIR "/packaging/70-vocalith.rules");
    ASSERT_TRUE(packaged) << "packaging/70-vocalith.rules";
    std::string rules, line;
    // Drops blank lines and comments and ends each kept line with a newline, so the built-in rule
    // has to end with one too.
    while (std::getline(packaged, line))
        if (!line.empty() && line.front() != '#') rules += line + "\n";
    EXPECT_EQ(rules, LinuxInputAccess::rule);
    EXPECT_EQ(std::filesystem::path(LinuxInputAccess::packagedRulePath).filename(), "70-vocalith.rules");
}

}  // namespace
}  // namespace murmurline
