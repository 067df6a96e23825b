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

// Terminals whose Control+V is the shell's, pasting the clipboard on Control+Shift+V.
constexpr std::array<std::string_view, 9> clipboardTerminalClasses = {
    "gnome-terminal", "konsole", "xfce4-terminal", "alacritty", "kitty", "foot", "tilix", "terminator", "st",
};
// Terminals that paste only the primary selection, on Shift+Insert, and have no key for the
// clipboard at all.
constexpr std::array<std::string_view, 4> primaryTerminalClasses = {"xterm", "uxterm", "urxvt", "rxvt"};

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

std::vector<std::string> focusedWindowClasses(Display* display) {
    x11::ErrorTrap trap(display);
    const auto window = x11::focusedClientWindow(display);
    if (!window) return {};
    return x11::classNames(display, *window);
}

}  // namespace

XTestKeyEventPoster::XTestKeyEventPoster(Display* display) : display_(display) {}

KeyEventPoster::PasteKeys XTestKeyEventPoster::pasteKeysForClass(std::string_view name) {
    std::string lowered(name);
    std::ranges::transform(lowered, lowered.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (std::ranges::find(primaryTerminalClasses, std::string_view(lowered)) != primaryTerminalClasses.end())
        return PasteKeys::shiftInsert;
    if (std::ranges::find(clipboardTerminalClasses, std::string_view(lowered)) != clipboardTerminalClasses.end())
        return PasteKeys::controlShiftV;
    return PasteKeys::controlV;
}

bool XTestKeyEventPoster::mayPostKeyEvents() const {
    if (display_ == nullptr) return false;
    int eventBase = 0;
    int errorBase = 0;
    int major = 0;
    int minor = 0;
    return XTestQueryExtension(display_, &eventBase, &errorBase, &major, &minor) != 0;
}

KeyEventPoster::PasteKeys XTestKeyEventPoster::pasteKeysForFocusedWindow() const {
    if (display_ == nullptr) return PasteKeys::controlV;
    // WM_CLASS has the instance and the class ("xterm", "XTerm"): a terminal by either.
    PasteKeys keys = PasteKeys::controlV;
    for (const std::string& name : focusedWindowClasses(display_)) {
        const PasteKeys named = pasteKeysForClass(name);
        if (named != PasteKeys::controlV) keys = named;
    }
    return keys;
}

bool XTestKeyEventPoster::postPaste(PasteKeys keys) {
    if (!mayPostKeyEvents()) return false;
    std::vector<KeySym> symbols;
    switch (keys) {
    case PasteKeys::controlV: symbols = {XK_Control_L, XK_v}; break;
    case PasteKeys::controlShiftV: symbols = {XK_Control_L, XK_Shift_L, XK_v}; break;
    case PasteKeys::shiftInsert: symbols = {XK_Shift_L, XK_Insert}; break;
    }
    std::vector<KeyCode> chord;
    for (const KeySym symbol : symbols) {
        const KeyCode key = keyFor(display_, symbol);
        if (key == 0) return false;
        chord.push_back(key);
    }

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
