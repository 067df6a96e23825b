#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

struct _XDisplay;

namespace murmurline {

// Where a letter sits in the keyboard layout the session types with, on the kernel's key
// codes: what a virtual keyboard must press to type a shortcut's letter, which on Dvorak or
// Workman is not the key printed with it on a QWERTY keyboard.
namespace xkb {

// A layout by its XKB rule names, as a desktop configures it ("us", "dvorak"; "us,ru").
struct LayoutNames {
    std::string rules;  // empty: the system's default rules ("evdev")
    std::string model;
    std::string layout;
    std::string variant;
    std::string options;

    bool operator==(const LayoutNames&) const = default;
};

// The layout configured for the session: the XKB_DEFAULT_LAYOUT family of variables when
// set, else the system's keyboard configuration (`keyboardFile`, XKBLAYOUT and friends).
std::optional<LayoutNames> configuredLayout(const std::filesystem::path& keyboardFile = "/etc/default/keyboard");

// The kernel key code that types `keysym` without modifiers in the first of the layout's
// groups that has it. Nothing when the layout cannot be compiled or has no such key.
std::optional<int> keyCodeTyping(const LayoutNames& layout, std::uint32_t keysym);

// The same, asked of an X server's current keymap: what XWayland reports of the compositor's
// layout, or an X11 desktop's own.
std::optional<int> keyCodeTyping(_XDisplay* display, std::uint32_t keysym);

}  // namespace xkb
}  // namespace murmurline
