/*
 * Works out the kind of graphical session from three environment variables, read in one place so
 * that the decision itself depends on its argument alone.
 */
#include "Platform/Linux/DesktopSession.h"

#include <cstdlib>

namespace murmurline {
namespace {

std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

bool isSet(const std::optional<std::string>& value) { return value && !value->empty(); }

}  // namespace

SessionEnvironment SessionEnvironment::current() {
    return {variable("XDG_SESSION_TYPE"), variable("WAYLAND_DISPLAY"), variable("DISPLAY")};
}

DesktopSession desktopSession(const SessionEnvironment& environment) {
    const bool hasX11 = isSet(environment.x11Display);
    const std::string type = environment.sessionType.value_or("");
    // With type "x11" and both displays set the result is x11; with type "tty" or none and the
    // same displays it is waylandWithXWayland. A declared "wayland" needs no WAYLAND_DISPLAY.
    const bool wayland = type == "wayland" || (type != "x11" && isSet(environment.waylandDisplay));
    if (wayland) return hasX11 ? DesktopSession::waylandWithXWayland : DesktopSession::waylandOnly;
    return hasX11 ? DesktopSession::x11 : DesktopSession::none;
}

DesktopSession currentDesktopSession() { return desktopSession(SessionEnvironment::current()); }

bool drawsThroughX11(DesktopSession session) {
    return session == DesktopSession::x11 || session == DesktopSession::waylandWithXWayland;
}

bool isWayland(DesktopSession session) {
    return session == DesktopSession::waylandWithXWayland || session == DesktopSession::waylandOnly;
}

}  // namespace murmurline
