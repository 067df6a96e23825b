/*
 * Checks how the session kind is derived from three environment values: the declared type, the
 * Wayland display and the X11 display. The first two tests use plain values and tables, so they
 * don't depend on the machine they run on. The last one goes through the real environment of the
 * process.
 */
#include "Platform/Linux/DesktopSession.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace murmurline {
namespace {

TEST(DesktopSession, FollowsTheDeclaredSessionTypeThenTheDisplaysThatAreSet) {
    using enum DesktopSession;
    // Missing and empty are separate inputs: std::nullopt is a variable that isn't set, "" one
    // that is set to nothing. The table expects both to count as no display, as in {unset, "",
    // ":0"}, which gives x11.
    const std::optional<std::string> unset;
    const struct Case {
        std::optional<std::string> type, wayland, x11;
        DesktopSession session;
    } cases[] = {
        {"wayland", "wayland-0", ":0", waylandWithXWayland},
        {"wayland", "wayland-0", unset, waylandOnly},
        {"wayland", unset, ":0", waylandWithXWayland},  // the compositor's socket under another name
        {"wayland", "wayland-0", "", waylandOnly},
        {"x11", unset, ":0", x11},
        {"x11", "wayland-1", ":0", x11},  // a compositor nested in an X11 session
        {"x11", unset, unset, none},
        {unset, "wayland-0", ":1", waylandWithXWayland},
        {"tty", "wayland-0", unset, waylandOnly},
        {unset, "", ":0", x11},
        {unset, unset, ":0", x11},
        {"tty", unset, unset, none},
        {unset, unset, unset, none},
    };
    for (const Case& c : cases) {
        // The dash keeps an unset value apart from an empty one in the failure message.
        const std::string name =
            c.type.value_or("-") + " / " + c.wayland.value_or("-") + " / " + c.x11.value_or("-");
        EXPECT_EQ(desktopSession({c.type, c.wayland, c.x11}), c.session) << name;
    }
}

TEST(DesktopSession, OnlyAnX11ServerDrawsTheWindowsAndOnlyWaylandHidesTheFocus) {
    using enum DesktopSession;
    const struct {
        DesktopSession session;
        bool throughX11, wayland;
    } cases[] = {{x11, true, false}, {waylandWithXWayland, true, true}, {waylandOnly, false, true}, {none, false, false}};
    for (const auto& c : cases) {
        // A scoped enum has no stream output of its own, hence the cast to a number.
        EXPECT_EQ(drawsThroughX11(c.session), c.throughX11) << static_cast<int>(c.session);
        EXPECT_EQ(isWayland(c.session), c.wayland) << static_cast<int>(c.session);
    }
}

// The steps build on one another, so their order matters. By the last one both displays are set,
// and only the declared type changes, which shows that "x11" outweighs a Wayland display. The
// variables stay changed for the rest of the process.
TEST(DesktopSession, ReadsTheEnvironmentOfThisProcess) {
    ::setenv("XDG_SESSION_TYPE", "wayland", 1);
    ::setenv("WAYLAND_DISPLAY", "wayland-7", 1);
    ::unsetenv("DISPLAY");
    EXPECT_EQ(currentDesktopSession(), DesktopSession::waylandOnly);
    ::setenv("DISPLAY", ":7", 1);
    EXPECT_EQ(currentDesktopSession(), DesktopSession::waylandWithXWayland);
    ::setenv("XDG_SESSION_TYPE", "x11", 1);
    EXPECT_EQ(currentDesktopSession(), DesktopSession::x11);
}

}  // namespace
}  // namespace murmurline
