#pragma once

#include "Concurrency/Executor.h"
#include "Concurrency/JoinHandle.h"
#include "Concurrency/ManualClock.h"
#include "Concurrency/ManualExecutor.h"
#include "Concurrency/Task.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace murmurline {

// The whole system on one thread: a hand-driven main loop, the capture's time-out queue and
// every serial queue made through `makeSerialQueue`, over a hand-driven clock. A loop that is
// busy running the job that called in (a device's blocking start call) is skipped, as a
// blocked queue would be, while the others go on. Declare it before anything that schedules
// on it, so that it outlives them.
class ManualRuntime {
public:
    // First, so that it outlives the loops: a job they destroy unrun may still cancel an alarm.
    ManualClock clock;
    ManualExecutor mainLoop;
    ManualExecutor timeout;

    // A new serial queue; the runtime keeps its loop for as long as it lives.
    std::unique_ptr<Executor> makeSerialQueue(const std::string& label);

    // Runs every free loop, and the alarms that are due now, until nothing is left to do.
    // Returns how many jobs ran.
    std::size_t runUntilIdle();

    // Moves time forward by `duration`, stopping at every alarm on the way so that the work
    // it hands to the loops runs at its own instant, as it would in real time.
    void advance(Duration duration) {
        advanceSettling(duration, [this] { runUntilIdle(); });
    }
    // The same with a fixture's own way of running everything (its other loops and threads
    // too), called before, at every alarm on the way and at the end.
    template <class Settle>
    void advanceSettling(Duration duration, Settle settle) {
        const Timestamp end = clock.now() + duration;
        settle();
        while (auto due = clock.nextDue()) {
            if (*due > end) break;
            clock.advanceTo(*due);
            settle();
        }
        clock.advanceTo(end);
        settle();
    }
    // The same, running `beforeEachStep` and then moving `step` at a time.
    template <class Step>
    void advance(Duration duration, Duration step, Step beforeEachStep) {
        const Timestamp end = clock.now() + duration;
        while (clock.now() < end) {
            runUntilIdle();
            beforeEachStep();
            runUntilIdle();
            advance(std::min(step, end - clock.now()));
        }
    }

    template <class T>
    JoinHandle<T> start(Task<T> task) {
        return spawn(mainLoop, std::move(task));
    }

    // Runs `task` on the main loop until nothing is left to do; it must have finished then.
    template <class T>
    decltype(auto) run(Task<T> task) {
        auto handle = start(std::move(task));
        runUntilIdle();
        if (!handle.isDone()) ADD_FAILURE() << "the task is still waiting after the loop went idle";
        if constexpr (std::is_void_v<T>)
            handle.result();
        else
            return T(handle.result());
    }

private:
    std::vector<std::unique_ptr<ManualExecutor>> queues_;
};

}  // namespace murmurline
