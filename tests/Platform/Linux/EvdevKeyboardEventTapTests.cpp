/*
 * Covers the parts of the keyboard tap that need no real keyboard: translating key names, choosing
 * the default trigger and explaining a failed start. The first two go through static functions and
 * tables. The last opens real taps and compares the text that open() leaves in its argument.
 */
#include "Platform/Linux/EvdevKeyboardEventTap.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace murmurline {
namespace {

TEST(EvdevKeyboardEventTap, TriggerKeyNamesAreEvdevKeyNames) {
    // Names have to match in full, prefix included: "KEY_F13" is found, while "F13" and the empty
    // name give no code.
    const struct { const char* name; std::optional<int> code; } cases[] = {
        {"KEY_FN", KEY_FN}, {"KEY_RIGHTCTRL", KEY_RIGHTCTRL}, {"KEY_F13", KEY_F13},
        {"KEY_NO_SUCH_KEY", std::nullopt}, {"F13", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(EvdevKeyboardEventTap::keyCodeNamed(c.name), c.code) << c.name;
    EXPECT_EQ(EvdevKeyboardEventTap::keyName(KEY_FN), "KEY_FN");
}

// Declaring KEY_FN proves nothing (a remapping tool's virtual keyboard declares every key):
// without a preference the trigger is Right Control until a keyboard sends a KEY_FN press.
TEST(EvdevKeyboardEventTap, TheDefaultTriggerBecomesFnOnlyOnceAKeyboardSendsIt) {
    using Kind = KeyboardEventTap::KeyEvent::Kind;
    // Each case is one step: the trigger in force, one event, and the trigger afterwards.
    const struct {
        const char* name;
        int current;
        KeyboardEventTap::KeyEvent event;
        int after;
    } cases[] = {
        {"Right Control pressed", KEY_RIGHTCTRL, {Kind::keyDown, KEY_RIGHTCTRL, false, false, {}}, KEY_RIGHTCTRL},
        {"a letter", KEY_RIGHTCTRL, {Kind::keyDown, KEY_A, false, false, {}}, KEY_RIGHTCTRL},
        {"a stray KEY_FN release", KEY_RIGHTCTRL, {Kind::keyUp, KEY_FN, false, false, {}}, KEY_RIGHTCTRL},
        {"KEY_FN pressed", KEY_RIGHTCTRL, {Kind::keyDown, KEY_FN, false, false, {}}, KEY_FN},
        {"once Fn, Right Control changes nothing", KEY_FN, {Kind::keyDown, KEY_RIGHTCTRL, false, false, {}}, KEY_FN},
    };
    for (const auto& c : cases)
        EXPECT_EQ(EvdevKeyboardEventTap::defaultTriggerAfter(c.current, c.event), c.after) << c.name;
}

TEST(EvdevKeyboardEventTap, SaysWhyItCannotRun) {
    std::string whyNot;
    EXPECT_FALSE(EvdevKeyboardEventTap("KEY_NO_SUCH_KEY").open(whyNot));
    EXPECT_EQ(whyNot, "the trigger key preference names no key: \"KEY_NO_SUCH_KEY\".");

    // Where input devices exist, the outcome depends on the machine, so only the check above runs
    // there.
    if (std::filesystem::exists("/dev/input")) GTEST_SKIP() << "this machine has input devices";
    // Cleared so that the text of the first failure can't be mistaken for that of the second.
    whyNot.clear();
    EXPECT_FALSE(EvdevKeyboardEventTap().open(whyNot));
    EXPECT_EQ(whyNot, "no keyboard found under /dev/input.");
}

}  // namespace
}  // namespace murmurline
