#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace murmurline {

// The threads that run one model's kernels. Unlike a task executor it runs one data-parallel
// loop at a time across all its threads and the calling thread, and returns when the loop is
// done: a decode step issues a few hundred such loops, so workers spin briefly between them
// before they sleep, and a loop costs microseconds to start.
//
// parallelFor may be called from any thread; concurrent callers take turns. A call made from
// inside a loop body runs inline on that thread. The first exception a body throws is rethrown
// by parallelFor once every thread has stopped; remaining chunks are then skipped.
class ComputePool {
public:
    // `threadCount` counts the calling thread: 1 runs everything inline. 0 means one per
    // hardware thread.
    explicit ComputePool(unsigned threadCount);
    ~ComputePool();
    ComputePool(const ComputePool&) = delete;
    ComputePool& operator=(const ComputePool&) = delete;

    unsigned threadCount() const noexcept { return threadCount_; }

    // Calls body(chunkBegin, chunkEnd) over disjoint chunks covering [begin, end), each at
    // least `grain` long except the last. Chunks are handed out dynamically, so a thread that
    // is descheduled by other work on the machine does not hold up the rest.
    void parallelFor(std::size_t begin, std::size_t end, std::size_t grain,
                     const std::function<void(std::size_t, std::size_t)>& body);

    // Calls body(thread, threadCount) once on each of the pool's threads, thread 0 being the
    // caller; for loops that partition work themselves.
    void runOnEach(const std::function<void(unsigned, unsigned)>& body);

private:
    struct Job {
        const std::function<void(std::size_t, std::size_t)>* body = nullptr;
        std::size_t end = 0;
        std::size_t chunk = 1;
    };

    void workerLoop(unsigned index);
    void runChunks();
    void recordFailure();

    unsigned threadCount_;
    std::vector<std::thread> workers_;
    std::mutex callMutex_;  // one loop at a time

    Job job_;
    std::atomic<std::size_t> next_{0};
    std::atomic<std::uint64_t> generation_{0};
    std::atomic<unsigned> running_{0};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> failed_{false};
    std::mutex failureMutex_;
    std::exception_ptr failure_;
};

}  // namespace murmurline
