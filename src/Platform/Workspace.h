#pragma once

#include <cstdint>
#include <optional>

namespace murmurline {

using ProcessId = std::int32_t;

// The target named by a focused window whose owner the desktop does not tell: no process has
// this identifier, and a workspace that reports such windows counts it as running.
inline constexpr ProcessId focusedWindowOfUnknownOwner = 0;

// The application in front. Where the desktop tells clients which window has the focus but
// not whose it is (a Wayland compositor), `processId` is absent: the focused window is some
// other application's, since our own windows never take the focus while dictating.
struct FrontmostApplication {
    std::optional<ProcessId> processId;

    bool operator==(const FrontmostApplication&) const = default;
};

// The running applications as the desktop shows them. Used on the main thread.
class Workspace {
public:
    virtual ~Workspace() = default;

    // This process's identifier.
    virtual ProcessId currentProcessId() const = 0;

    // The application whose window has the focus; absent when none has, or when the desktop
    // cannot tell (no window manager that publishes it).
    virtual std::optional<FrontmostApplication> frontmostApplication() const = 0;

    // Whether `process` runs with a top-level window the desktop knows.
    virtual bool isRunning(ProcessId process) const = 0;

    // Asks the desktop to bring every window of `process` to the front. Returns at once; the
    // change shows in `frontmostApplication` once the desktop has made it.
    virtual void activate(ProcessId process) = 0;
};

}  // namespace murmurline
