#pragma once

#include "Concurrency/Executor.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace murmurline {

// A fixed set of worker threads sharing one queue. Jobs run concurrently and in no
// particular order; put a `Strand` on top for serial work.
//
// Destruction lets the running jobs finish, joins the workers and destroys the jobs that
// never started. It must not happen on one of the pool's own threads.
class ThreadPool final : public Executor {
public:
    explicit ThreadPool(std::size_t threadCount);
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;
    ~ThreadPool() override;

    void post(Job job) override;
    bool runsInCurrentThread() const override;

private:
    void work();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace murmurline
