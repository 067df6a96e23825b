#include "Platform/Linux/UinputKeyEventPoster.h"

#include "Platform/Linux/XkbKeymap.h"
#include "Support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <linux/input.h>
#include <linux/uinput.h>

#include <xkbcommon/xkbcommon-keysyms.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace murmurline {
namespace {

using Request = std::pair<unsigned long, unsigned long>;

// A named pipe in place of /dev/uinput: what the poster writes arrives at the read end, and
// the control requests, which a pipe knows nothing of, are answered here.
struct FakeNode {
    TemporaryFolder folder;
    std::string path = (folder.path() / "uinput").string();
    int reader = -1;
    std::vector<Request> requests;
    std::optional<unsigned long> refused;

    FakeNode() {
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
        reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(reader, 0);
    }
    ~FakeNode() { ::close(reader); }

    UinputKeyEventPoster::DeviceRequest requestHandler() {
        return [this](int, unsigned long request, unsigned long argument) {
            requests.emplace_back(request, argument);
            return refused == request ? -1 : 0;
        };
    }

    template <typename Record>
    std::optional<Record> read() {
        Record record{};
        if (::read(reader, &record, sizeof record) != static_cast<ssize_t>(sizeof record)) return std::nullopt;
        return record;
    }

    // How many bytes were waiting.
    std::size_t drain() {
        char buffer[4096];
        std::size_t total = 0;
        for (ssize_t got; (got = ::read(reader, buffer, sizeof buffer)) > 0;) total += static_cast<std::size_t>(got);
        return total;
    }

    // The events waiting in the pipe as "type code value".
    std::vector<std::string> events() {
        std::vector<std::string> seen;
        while (auto record = read<input_event>())
            seen.push_back(std::to_string(record->type) + " " + std::to_string(record->code) + " " +
                           std::to_string(record->value));
        return seen;
    }
};

std::string key(int code, int value) { return std::to_string(EV_KEY) + " " + std::to_string(code) + " " + std::to_string(value); }
const std::string sync = std::to_string(EV_SYN) + " " + std::to_string(SYN_REPORT) + " 0";

TEST(UinputKeyEventPoster, CreatesAVirtualKeyboardThatTheKeyWatchLeavesAlone) {
    FakeNode node;
    UinputKeyEventPoster poster({}, node.path, node.requestHandler());
    ASSERT_TRUE(poster.mayPostKeyEvents());

    std::vector<Request> expected{{UI_SET_EVBIT, EV_KEY}};
    for (unsigned long code = KEY_ESC; code <= KEY_KPDOT; ++code) expected.emplace_back(UI_SET_KEYBIT, code);
    expected.emplace_back(UI_SET_KEYBIT, KEY_INSERT);
    expected.emplace_back(UI_DEV_CREATE, 0);
    EXPECT_EQ(node.requests, expected);
    for (int code : {KEY_LEFTCTRL, KEY_LEFTSHIFT, KEY_V})
        EXPECT_NE(std::ranges::find(node.requests, Request(UI_SET_KEYBIT, code)), node.requests.end()) << code;

    const auto setup = node.read<uinput_user_dev>();
    ASSERT_TRUE(setup);
    EXPECT_EQ(std::string(setup->name), "Vocalith paste keyboard (Vocalith passthrough)");
    EXPECT_EQ(setup->id.bustype, BUS_VIRTUAL);
    EXPECT_TRUE(node.events().empty()) << "nothing typed before a paste";
}

TEST(UinputKeyEventPoster, TypesThePasteKeysTheFocusedWindowTakes) {
    using Keys = KeyEventPoster::PasteKeys;
    const struct {
        const char* name;
        UinputKeyEventPoster::PasteKeysQuery keys;
        std::vector<std::string> events;
    } cases[] = {
        {"focus unknown", {}, {key(KEY_LEFTCTRL, 1), key(KEY_V, 1), sync, key(KEY_V, 0), key(KEY_LEFTCTRL, 0), sync}},
        {"not a terminal", [] { return Keys::controlV; },
         {key(KEY_LEFTCTRL, 1), key(KEY_V, 1), sync, key(KEY_V, 0), key(KEY_LEFTCTRL, 0), sync}},
        {"a terminal", [] { return Keys::controlShiftV; },
         {key(KEY_LEFTCTRL, 1), key(KEY_LEFTSHIFT, 1), key(KEY_V, 1), sync, key(KEY_V, 0), key(KEY_LEFTSHIFT, 0),
          key(KEY_LEFTCTRL, 0), sync}},
        {"a terminal that pastes the primary selection", [] { return Keys::shiftInsert; },
         {key(KEY_LEFTSHIFT, 1), key(KEY_INSERT, 1), sync, key(KEY_INSERT, 0), key(KEY_LEFTSHIFT, 0), sync}},
    };
    for (const auto& c : cases) {
        FakeNode node;
        UinputKeyEventPoster poster(c.keys, node.path, node.requestHandler());
        ASSERT_TRUE(node.read<uinput_user_dev>()) << c.name;
        ASSERT_TRUE(poster.postPaste(poster.pasteKeysForFocusedWindow())) << c.name;
        EXPECT_EQ(node.events(), c.events) << c.name;
        ASSERT_TRUE(poster.postPaste(poster.pasteKeysForFocusedWindow())) << c.name;
        EXPECT_EQ(node.events(), c.events) << c.name << ", the second paste";
    }
}

// The display server turns the virtual keyboard's key codes into letters by the session's
// layout: the key pressed for "v" is the one that types it there, looked up with xkbcommon.
TEST(UinputKeyEventPoster, PressesTheKeyThatTypesVInTheSessionsLayout) {
    const struct {
        xkb::LayoutNames layout;
        int keyForV;
    } cases[] = {
        {{"", "pc105", "us", "", ""}, KEY_V},
        {{"", "pc105", "us", "dvorak", ""}, KEY_DOT},
        {{"", "pc105", "us", "workman", ""}, KEY_B},
        {{"", "pc105", "fr", "", ""}, KEY_V},
        {{"", "pc105", "de", "", ""}, KEY_V},
        // Debian 12's Colemak-DH keeps "v" on the key printed V (its "d" is on C).
        {{"", "pc105", "us", "colemak_dh", ""}, KEY_V},
        // A first layout without Latin letters: the next one's key, as shortcuts match there.
        {{"", "pc105", "ru,us", "", ""}, KEY_V},
        {{"", "pc105", "ru,us", ",dvorak", ""}, KEY_DOT},
    };
    for (const auto& c : cases) {
        const std::string name = c.layout.layout + "(" + c.layout.variant + ")";
        FakeNode node;
        UinputKeyEventPoster poster({}, node.path, node.requestHandler(),
                                    [&] { return xkb::keyCodeTyping(c.layout, XKB_KEY_v); });
        ASSERT_TRUE(node.read<uinput_user_dev>()) << name;
        ASSERT_TRUE(poster.postPaste(KeyEventPoster::PasteKeys::controlV)) << name;
        EXPECT_EQ(node.events(), (std::vector<std::string>{key(KEY_LEFTCTRL, 1), key(c.keyForV, 1), sync,
                                                           key(c.keyForV, 0), key(KEY_LEFTCTRL, 0), sync}))
            << name;
    }
}

// A layout that has no "v" at all, or none known: the key printed V.
TEST(UinputKeyEventPoster, WithoutTheLetterInTheLayoutPressesTheKeyPrintedV) {
    for (const std::optional<int> found : {std::optional<int>(), std::optional<int>(KEY_INSERT)}) {
        FakeNode node;
        UinputKeyEventPoster poster({}, node.path, node.requestHandler(), [found] { return found; });
        ASSERT_TRUE(node.read<uinput_user_dev>());
        ASSERT_TRUE(poster.postPaste(KeyEventPoster::PasteKeys::controlV));
        EXPECT_EQ(node.events(), (std::vector<std::string>{key(KEY_LEFTCTRL, 1), key(KEY_V, 1), sync, key(KEY_V, 0),
                                                           key(KEY_LEFTCTRL, 0), sync}));
    }
    EXPECT_EQ(xkb::keyCodeTyping(xkb::LayoutNames{"", "pc105", "ru", "", ""}, XKB_KEY_v), std::nullopt);
    EXPECT_EQ(xkb::keyCodeTyping(xkb::LayoutNames{"", "pc105", "no-such-layout", "", ""}, XKB_KEY_v), std::nullopt);
}

TEST(XkbConfiguredLayout, ComesFromTheEnvironmentElseTheSystemKeyboardFile) {
    TemporaryFolder folder;
    const auto file = folder.path() / "keyboard";
    {
        std::ofstream out(file);
        out << "# KEYBOARD CONFIGURATION FILE\nXKBMODEL=\"pc105\"\nXKBLAYOUT=\"us\"\nXKBVARIANT=\"dvorak\"\n"
               "XKBOPTIONS=\"ctrl:nocaps\"\nBACKSPACE=\"guess\"\n";
    }
    ::unsetenv("XKB_DEFAULT_LAYOUT");
    EXPECT_EQ(xkb::configuredLayout(file), (xkb::LayoutNames{"", "pc105", "us", "dvorak", "ctrl:nocaps"}));
    EXPECT_EQ(xkb::configuredLayout(folder.path() / "missing"), std::nullopt);
    ::setenv("XKB_DEFAULT_LAYOUT", "de", 1);
    ::setenv("XKB_DEFAULT_VARIANT", "neo", 1);
    EXPECT_EQ(xkb::configuredLayout(file), (xkb::LayoutNames{"", "", "de", "neo", ""}));
    ::unsetenv("XKB_DEFAULT_LAYOUT");
    ::unsetenv("XKB_DEFAULT_VARIANT");
}

TEST(UinputKeyEventPoster, MayPostOnlyOnceTheNodeOpensForWritingAndTheKeyboardIsCreated) {
    {
        TemporaryFolder folder;
        UinputKeyEventPoster poster({}, (folder.path() / "missing").string());
        EXPECT_FALSE(poster.mayPostKeyEvents()) << "no node";
        EXPECT_FALSE(poster.postPaste(KeyEventPoster::PasteKeys::controlV)) << "no node";
        UinputKeyEventPoster directory({}, folder.path().string());
        EXPECT_FALSE(directory.mayPostKeyEvents()) << "a node that cannot be opened for writing";
    }
    {
        FakeNode node;
        node.refused = UI_DEV_CREATE;
        UinputKeyEventPoster poster({}, node.path, node.requestHandler());
        EXPECT_FALSE(poster.mayPostKeyEvents()) << "creation refused";
        EXPECT_FALSE(poster.postPaste(KeyEventPoster::PasteKeys::controlV)) << "creation refused";
        EXPECT_EQ(node.drain(), 3 * sizeof(uinput_user_dev))
            << "a set-up on every try and no keys typed on a keyboard that was never created";

        node.refused.reset();
        EXPECT_TRUE(poster.mayPostKeyEvents()) << "created on a later try";
        const std::size_t requests = node.requests.size();
        EXPECT_TRUE(poster.mayPostKeyEvents());
        EXPECT_EQ(node.requests.size(), requests) << "created once";
    }
}

}  // namespace
}  // namespace murmurline
