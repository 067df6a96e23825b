#pragma once

#include "Platform/Workspace.h"

namespace murmurline {

// The applications of a Wayland desktop, of which the compositor tells a client nothing:
// not which window has the focus, nor whose windows there are, nor does it let a client
// raise another's. What is known is that some window has the focus and that it is not ours
// (our overlay never takes it), so the frontmost application is always that window, owner
// unknown; a target is taken as running for as long as its process lives, and activation
// leaves the focus where the user put it. Used on the main thread.
class WaylandWorkspace final : public Workspace {
public:
    ProcessId currentProcessId() const override;
    std::optional<FrontmostApplication> frontmostApplication() const override;
    bool isRunning(ProcessId process) const override;
    void activate(ProcessId process) override;
};

}  // namespace murmurline
