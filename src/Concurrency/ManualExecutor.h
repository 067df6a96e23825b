#pragma once

#include "Concurrency/Executor.h"

#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>

namespace murmurline {

// A main loop driven by hand: the tests' stand-in for the GUI thread. Jobs may be posted
// from any thread; they run only inside `runOne()` or `runUntilIdle()`, on the thread that
// calls them, one at a time, in the order posted.
class ManualExecutor final : public Executor {
public:
    ManualExecutor() = default;
    ManualExecutor(const ManualExecutor&) = delete;
    ManualExecutor& operator=(const ManualExecutor&) = delete;
    // Destroys the jobs that never ran (and whatever suspended work they kept alive).
    ~ManualExecutor() override;

    void post(Job job) override;
    bool runsInCurrentThread() const override;

    // Runs the oldest pending job. False when there was none.
    bool runOne();
    // Runs jobs until none is pending, including jobs posted meanwhile. Returns how many ran.
    std::size_t runUntilIdle();
    std::size_t pendingCount() const;

private:
    mutable std::mutex mutex_;
    std::deque<Job> jobs_;
    std::thread::id runningThread_;
};

}  // namespace murmurline
