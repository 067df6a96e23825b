#include "Platform/KeyboardEventTap.h"

#include <algorithm>
#include <array>

namespace murmurline {

namespace {
// KEY_LEFTCTRL, KEY_LEFTSHIFT, KEY_RIGHTSHIFT, KEY_LEFTALT, KEY_RIGHTCTRL, KEY_RIGHTALT,
// KEY_LEFTMETA, KEY_RIGHTMETA.
constexpr std::array<int, 8> modifierKeyCodes = {29, 42, 54, 56, 97, 100, 125, 126};
}  // namespace

bool KeyboardEventTap::isModifierKey(int keyCode) {
    return std::ranges::find(modifierKeyCodes, keyCode) != modifierKeyCodes.end();
}

}  // namespace murmurline
