#pragma once

#include "Concurrency/Executor.h"

#include <deque>
#include <mutex>

namespace murmurline {

// Destroys the jobs an executor never ran, outside its lock: destroying a job may release
// suspended work that posts again, so this keeps going until nothing is left.
inline void destroyUnrunJobs(std::mutex& mutex, std::deque<Executor::Job>& pending) {
    for (;;) {
        std::deque<Executor::Job> jobs;
        {
            std::lock_guard lock(mutex);
            if (pending.empty()) break;
            jobs.swap(pending);
        }
        jobs.clear();
    }
}

}  // namespace murmurline
