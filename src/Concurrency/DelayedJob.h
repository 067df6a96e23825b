#pragma once

#include "Concurrency/Clock.h"
#include "Concurrency/Executor.h"

#include <functional>
#include <memory>

namespace murmurline {

// A function to run on an executor once a clock reaches a due instant: a main-thread
// object's timer. The handle is the one slot for that timer: assigning a new job to it, or
// destroying it, cancels the previous one.
//
// Contract: the function runs at most once, on the executor, not before the due instant.
// Once `cancel()` returned on the executor's own thread, the function does not run.
class DelayedJob {
public:
    DelayedJob() = default;
    DelayedJob(Clock& clock, Executor& executor, Timestamp due, std::function<void()> job);
    DelayedJob(DelayedJob&& other) noexcept = default;
    DelayedJob& operator=(DelayedJob&& other) noexcept;
    DelayedJob(const DelayedJob&) = delete;
    DelayedJob& operator=(const DelayedJob&) = delete;
    ~DelayedJob();

    void cancel();
    // True from scheduling until the function ran or the job was cancelled.
    bool isPending() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

[[nodiscard]] DelayedJob runAfter(Clock& clock, Executor& executor, Duration delay,
                                  std::function<void()> job);
[[nodiscard]] DelayedJob runAt(Clock& clock, Executor& executor, Timestamp due,
                               std::function<void()> job);

}  // namespace murmurline
