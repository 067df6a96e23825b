#include "Platform/Linux/XTestKeyEventPoster.h"

#include "Platform/Linux/X11Properties.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <vector>

namespace murmurline {
namespace {

constexpr std::array<std::string_view, 11> terminalClasses = {
    "xterm", "urxvt", "gnome-terminal", "konsole", "xfce4-terminal", "alacritty",
    "kitty", "foot",  "tilix",          "terminator", "st",
};

// The key that types `keysym` unshifted in the layout in use now. Asked of the server each
// time: the layout may have changed since the last paste, and the same letter sits on
// another key in Dvorak. A key of another group of the layout serves when the current one
// has none (a Cyrillic layout), as applications match shortcuts across groups.
KeyCode keyFor(Display* display, KeySym keysym) {
    XkbDescPtr keyboard = XkbGetMap(display, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
    if (keyboard == nullptr) return XKeysymToKeycode(display, keysym);
    XkbStateRec state{};
    const int currentGroup = XkbGetState(display, XkbUseCoreKbd, &state) == Success ? state.group : 0;
    KeyCode found = 0;
    for (int pass = 0; pass < 2 && found == 0; ++pass) {
        for (int key = keyboard->min_key_code; key <= keyboard->max_key_code && found == 0; ++key) {
            const int groups = XkbKeyNumGroups(keyboard, key);
            for (int group = 0; group < groups && found == 0; ++group) {
                if (pass == 0 && group != currentGroup) continue;
                if (XkbKeyGroupWidth(keyboard, key, group) > 0 && XkbKeySymEntry(keyboard, key, 0, group) == keysym)
                    found = static_cast<KeyCode>(key);
            }
        }
    }
    XkbFreeKeyboard(keyboard, 0, True);
    return found;
}

// The modifier keys held down right now.
std::vector<KeyCode> heldModifierKeys(Display* display) {
    std::vector<KeyCode> held;
    char pressed[32] = {};
    XQueryKeymap(display, pressed);
    XModifierKeymap* modifiers = XGetModifierMapping(display);
    if (modifiers == nullptr) return held;
    for (int index = 0; index < 8 * modifiers->max_keypermod; ++index) {
        const KeyCode key = modifiers->modifiermap[index];
        if (key != 0 && (pressed[key / 8] & (1 << (key % 8))) != 0 && std::ranges::find(held, key) == held.end())
            held.push_back(key);
    }
    XFreeModifiermap(modifiers);
    return held;
}

bool focusedWindowIsTerminal(Display* display) {
    x11::ErrorTrap trap(display);
    const auto window = x11::focusedClientWindow(display);
    if (!window) return false;
    const std::vector<std::string> names = x11::classNames(display, *window);
    return std::ranges::any_of(names, [](const std::string& name) { return XTestKeyEventPoster::isTerminalClass(name); });
}

}  // namespace

XTestKeyEventPoster::XTestKeyEventPoster(Display* display) : display_(display) {}

bool XTestKeyEventPoster::isTerminalClass(std::string_view name) {
    std::string lowered(name);
    std::ranges::transform(lowered, lowered.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return std::ranges::find(terminalClasses, std::string_view(lowered)) != terminalClasses.end();
}

bool XTestKeyEventPoster::mayPostKeyEvents() const {
    if (display_ == nullptr) return false;
    int eventBase = 0;
    int errorBase = 0;
    int major = 0;
    int minor = 0;
    return XTestQueryExtension(display_, &eventBase, &errorBase, &major, &minor) != 0;
}

bool XTestKeyEventPoster::postPaste() {
    if (!mayPostKeyEvents()) return false;
    const KeyCode control = keyFor(display_, XK_Control_L);
    const KeyCode letterV = keyFor(display_, XK_v);
    const bool terminal = focusedWindowIsTerminal(display_);
    const KeyCode shift = terminal ? keyFor(display_, XK_Shift_L) : 0;
    if (control == 0 || letterV == 0 || (terminal && shift == 0)) return false;

    std::vector<KeyCode> chord{control};
    if (terminal) chord.push_back(shift);
    chord.push_back(letterV);

    // A modifier the user still holds (Shift from the last word, the dictation key) would
    // change the chord, so it is lifted for the paste and put back after.
    const std::vector<KeyCode> held = heldModifierKeys(display_);
    bool posted = true;
    auto post = [&](KeyCode key, bool down) { posted = XTestFakeKeyEvent(display_, key, down ? True : False, CurrentTime) != 0 && posted; };
    for (const KeyCode key : held) post(key, false);
    for (const KeyCode key : chord) post(key, true);
    for (auto key = chord.rbegin(); key != chord.rend(); ++key) post(*key, false);
    for (const KeyCode key : held) post(key, true);
    XFlush(display_);
    return posted;
}

}  // namespace murmurline
