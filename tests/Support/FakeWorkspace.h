#pragma once

#include "Platform/Workspace.h"
#include "Support/TimedCallLog.h"

#include <set>
#include <string>

namespace murmurline {

// A desktop whose frontmost application changes only on activation: after `activate`, the
// activated application is reported in front from the check numbered
// `checksBeforeActivationShows` + 1 on (never, when that is negative).
class FakeWorkspace final : public Workspace {
public:
    explicit FakeWorkspace(TimedCallLog& log) : log_(log) {}

    ProcessId currentProcessId() const override { return ownProcess; }

    std::optional<FrontmostApplication> frontmostApplication() const override {
        log_.add("frontmost");
        if (activated_ && checksBeforeActivationShows >= 0 && checksSinceActivation_++ >= checksBeforeActivationShows)
            front = FrontmostApplication{*activated_};
        return front;
    }

    bool isRunning(ProcessId process) const override {
        log_.add("isRunning " + std::to_string(process));
        return running.contains(process);
    }

    void activate(ProcessId process) override {
        log_.add("activate " + std::to_string(process));
        activated_ = process;
        checksSinceActivation_ = 0;
    }

    ProcessId ownProcess = 100;
    std::set<ProcessId> running{100};
    mutable std::optional<FrontmostApplication> front;
    int checksBeforeActivationShows = 0;

private:
    TimedCallLog& log_;
    std::optional<ProcessId> activated_;
    mutable int checksSinceActivation_ = 0;
};

}  // namespace murmurline
