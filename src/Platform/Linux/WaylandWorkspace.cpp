#include "Platform/Linux/WaylandWorkspace.h"

#include <cerrno>
#include <csignal>
#include <unistd.h>

namespace murmurline {

ProcessId WaylandWorkspace::currentProcessId() const { return static_cast<ProcessId>(::getpid()); }

std::optional<FrontmostApplication> WaylandWorkspace::frontmostApplication() const {
    return FrontmostApplication{std::nullopt};
}

bool WaylandWorkspace::isRunning(ProcessId process) const {
    // The focused window of the owner this desktop never names is there while it has focus.
    if (process == focusedWindowOfUnknownOwner) return true;
    // Negative identifiers name process groups to kill(), never one application.
    if (process < 0) return false;
    return ::kill(process, 0) == 0 || errno == EPERM;
}

void WaylandWorkspace::activate(ProcessId) {}

}  // namespace murmurline
