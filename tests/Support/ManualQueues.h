#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Concurrency/ManualClock.h"
#include "Concurrency/ManualExecutor.h"

namespace murmurline {

// The threads of the capture as manual loops on one test thread: the main loop, the
// time-out queue and every serial queue made through `makeSerialQueue`, with a manual clock.
// A loop that is busy running the job that called in (a device's blocking start call) is
// skipped, as a blocked queue would be, while the others go on.
class ManualQueues {
public:
    ManualClock clock;
    ManualExecutor main;
    ManualExecutor timeout;

    // A new serial queue; the loops keep it for as long as they live.
    std::unique_ptr<Executor> makeSerialQueue(const std::string& label);

    // Runs every free loop, and the alarms that are due now, until nothing is left to do.
    void runUntilIdle();
    // Moves the clock forward, stopping at every alarm on the way to run what it posted.
    void advance(Duration duration);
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

private:
    std::vector<std::unique_ptr<ManualExecutor>> queues_;
};

}  // namespace murmurline
