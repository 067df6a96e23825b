#pragma once

#include <functional>

namespace murmurline {

// Somewhere to run work: the main loop, a thread pool or a strand.
//
// Contract: `post` is callable from any thread and never blocks on the job; jobs posted from
// one thread to a serial executor run in the order posted. An executor outlives every job
// and every coroutine that may still be posted to it. A job that the executor is destroyed
// before running is destroyed without being run (this releases whatever it kept alive).
class Executor {
public:
    using Job = std::function<void()>;

    virtual ~Executor() = default;

    virtual void post(Job job) = 0;

    // True while the calling thread is running one of this executor's jobs. Lets code that
    // must not wait on its own executor (a deadlock) notice that it would.
    virtual bool runsInCurrentThread() const = 0;
};

}  // namespace murmurline
