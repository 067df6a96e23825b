#pragma once

#include "Platform/InputAccess.h"

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace murmurline {

// Input access on Linux: granted when a key watch can run and the paste can be posted. On an
// X11 display that is the XTest and XInput extensions, which every X server has; otherwise
// a keyboard in /dev/input must be readable and /dev/uinput writable, which a udev rule for
// the seat's user gives (membership of the input group reads the keyboards but does not
// write /dev/uinput). There is no prompt: the setup page shows the commands instead.
//
// Access is decided from each node's owner, group, mode and access list against a set of
// credentials, as the kernel decides it, so that the rule does not depend on who asks.
class LinuxInputAccess final : public InputAccess {
public:
    struct Credentials {
        uid_t uid = 0;
        std::vector<gid_t> groups;  // the effective group and every supplementary one
        static Credentials ofThisProcess();
    };

    struct Paths {
        std::filesystem::path devices = "/dev/input";
        // The kernel's description of each event node: <classes>/eventN/device/capabilities/key.
        std::filesystem::path classes = "/sys/class/input";
        std::filesystem::path uinput = "/dev/uinput";
        // Where a rule that grants the access may already be installed.
        std::vector<std::filesystem::path> rules = {packagedRulePath, locallyInstalledRulePath, localRulePath};
    };

    static constexpr const char* packagedRulePath = "/usr/lib/udev/rules.d/70-vocalith.rules";
    // Where an install from a clone puts it (udev reads lib/ under /usr/local too).
    static constexpr const char* locallyInstalledRulePath = "/usr/local/lib/udev/rules.d/70-vocalith.rules";
    static constexpr const char* localRulePath = "/etc/udev/rules.d/70-vocalith.rules";
    // The rule, as the package ships it: the seat's user reads the keyboards and writes
    // /dev/uinput.
    static constexpr const char* rule =
        "SUBSYSTEM==\"input\", KERNEL==\"event*\", ENV{ID_INPUT_KEYBOARD}==\"1\", TAG+=\"uaccess\"\n"
        "KERNEL==\"uinput\", SUBSYSTEM==\"misc\", TAG+=\"uaccess\", OPTIONS+=\"static_node=uinput\"\n";

    // `triggerKeyName` reads the "triggerKey" preference (an evdev key name, empty for the
    // default) at each question, so that a changed preference shows at once.
    static Paths systemPaths();

    LinuxInputAccess(bool useX11, std::function<std::string()> triggerKeyName, Paths paths = systemPaths(),
                     Credentials credentials = Credentials::ofThisProcess());

    bool isGranted() const override;
    void requestGrant() override {}
    std::string triggerKeyLabel() const override;
    std::string grantCommands() const override;

    // A readable keyboard and a writable /dev/uinput, whatever the display.
    bool hasDeviceAccess() const;

    // Whether `credentials` may open `node` for reading (`write` false) or writing.
    static bool mayOpen(const std::filesystem::path& node, bool write, const Credentials& credentials);
    // "Fn", "Right Ctrl", "F13" for the evdev key code.
    static std::string keyLabel(int code);

private:
    struct EventNode {
        std::filesystem::path node;
        bool keyboard = false;
        bool reportsFn = false;
    };
    std::vector<EventNode> eventNodes() const;
    bool hasReadableKeyboard(const std::vector<EventNode>& nodes) const;
    bool displayGrants() const;

    bool useX11_;
    std::function<std::string()> triggerKeyName_;
    Paths paths_;
    Credentials credentials_;
};

}  // namespace murmurline
