#pragma once

#include "Concurrency/Executor.h"
#include "Concurrency/JoinHandle.h"
#include "Concurrency/Task.h"

#include <memory>
#include <utility>

namespace murmurline {

// The one slot for a main-thread object's background job (a warm-up, a reset, a polling
// loop). Starting a job cancels the run before it; destroying the slot, which its owner
// does when it goes away, cancels the current run.
//
// The job holds its owner weakly: `start` hands the body a `std::weak_ptr` to the owner,
// and the body locks it after each await and stops when the owner is gone. Pass
// everything else the body needs as arguments: a coroutine lambda's captures die with the
// lambda, before the first await returns.
class JobSlot {
public:
    JobSlot() = default;
    JobSlot(const JobSlot&) = delete;
    JobSlot& operator=(const JobSlot&) = delete;
    ~JobSlot() { cancel(); }

    void start(Executor& executor, Task<void> job) {
        cancel();
        run_ = spawn(executor, std::move(job));
    }

    // `body(std::weak_ptr<Owner>, args...)` must return a `Task<void>`.
    template <class Owner, class Body, class... Args>
    void start(Executor& executor, const std::shared_ptr<Owner>& owner, Body body, Args&&... args) {
        start(executor, body(std::weak_ptr<Owner>(owner), std::forward<Args>(args)...));
    }

    // Asks the current run to stop and forgets it.
    void cancel() {
        run_.cancel();
        run_ = {};
    }

    // Lets the current run go on to its end but no longer holds it: a run that is about to
    // start whatever cancels this slot's run clears itself this way first.
    void forget() { run_ = {}; }

    // True while a run started here has not finished.
    bool isRunning() const { return run_.isValid() && !run_.isDone(); }
    // True from a start until the run is cancelled or forgotten, even once it has ended.
    bool holdsRun() const { return run_.isValid(); }
    // The current run, for awaiting it.
    const JoinHandle<void>& handle() const { return run_; }

private:
    JoinHandle<void> run_;
};

}  // namespace murmurline
