#include "Concurrency/ManualExecutor.h"

#include "Concurrency/UnrunJobs.h"

#include <utility>

namespace murmurline {

ManualExecutor::~ManualExecutor() {
    destroyUnrunJobs(mutex_, jobs_);
}

void ManualExecutor::post(Job job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
}

bool ManualExecutor::runsInCurrentThread() const {
    std::lock_guard lock(mutex_);
    return runningThread_ == std::this_thread::get_id();
}

bool ManualExecutor::runOne() {
    Job job;
    std::thread::id previous;
    {
        std::lock_guard lock(mutex_);
        if (jobs_.empty()) return false;
        job = std::move(jobs_.front());
        jobs_.pop_front();
        previous = runningThread_;
        runningThread_ = std::this_thread::get_id();
    }
    struct Restore {
        ManualExecutor& self;
        std::thread::id previous;
        ~Restore() {
            std::lock_guard lock(self.mutex_);
            self.runningThread_ = previous;
        }
    } restore{*this, previous};
    job();
    return true;
}

std::size_t ManualExecutor::runUntilIdle() {
    std::size_t count = 0;
    while (runOne()) ++count;
    return count;
}

std::size_t ManualExecutor::pendingCount() const {
    std::lock_guard lock(mutex_);
    return jobs_.size();
}

}  // namespace murmurline
