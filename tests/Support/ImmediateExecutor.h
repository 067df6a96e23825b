#pragma once

#include "Concurrency/Executor.h"

namespace murmurline {

// Runs every job at once, inside `post`, on the posting thread: for tests that need a
// resumption to happen in the middle of another one, as it can with real threads.
class ImmediateExecutor final : public Executor {
public:
    void post(Job job) override {
        ++depth();
        job();
        --depth();
    }
    bool runsInCurrentThread() const override { return depth() > 0; }

private:
    static int& depth() {
        thread_local int running = 0;
        return running;
    }
};

}  // namespace murmurline
