#pragma once

#include "Platform/Linux/X11Display.h"
#include "Platform/Workspace.h"

#include <vector>

namespace murmurline {

// The applications of an X11 desktop as its EWMH window manager publishes them: the active
// window and the client list on the root window, each client's `_NET_WM_PID`. Without such
// a window manager (or with no display) nothing is frontmost; activation then raises and
// focuses the windows itself. GUI thread only, on Qt's connection.
class X11Workspace final : public Workspace {
public:
    explicit X11Workspace(Display* display);

    ProcessId currentProcessId() const override;
    std::optional<FrontmostApplication> frontmostApplication() const override;
    bool isRunning(ProcessId process) const override;
    void activate(ProcessId process) override;

private:
    // The process's top-level windows, bottom of the stack first.
    std::vector<unsigned long> windowsOf(ProcessId process) const;

    Display* display_;
};

}  // namespace murmurline
