#pragma once

#include <atomic>
#include <cstdint>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace murmurline {

// The threads that run one model's kernels. Unlike a task executor it runs one data-parallel
// loop at a time across its threads and the calling thread, and returns when the loop is done:
// a decode step issues a few hundred such loops, so workers spin briefly between them before
// they sleep, and a loop costs microseconds to start.
//
// A loop is finished when its chunks are, not when every worker has seen it: on a machine
// shared with other work a descheduled worker simply takes no part, and the loop never waits
// for a thread to be scheduled again unless that thread holds a chunk.
//
// parallelFor may be called from any thread; concurrent callers take turns. A call made from
// inside a loop body runs inline on that thread. The first exception a body throws is rethrown
// by parallelFor once every claimed chunk has finished; chunks not yet started are skipped.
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
    // least `grain` long except the last. Chunks are handed out dynamically, a share of what
    // is left at a time, so that they shrink towards the end of the loop. Fewer than
    // 2^32 - 1 items.
    void parallelFor(std::size_t begin, std::size_t end, std::size_t grain,
                     const std::function<void(std::size_t, std::size_t)>& body);

    // Calls body(part, threadCount) for every part in [0, threadCount), in parallel; for loops
    // that partition the work themselves.
    void runOnEach(const std::function<void(unsigned, unsigned)>& body);

private:
    void workerLoop();
    // Claims and runs chunks of the loop of `generation` until none are left.
    void runChunks(std::uint32_t generation);

    unsigned threadCount_;
    std::vector<std::thread> workers_;
    std::mutex callMutex_;  // one loop at a time

    // The current loop, written before its generation is published in cursor_.
    const std::function<void(std::size_t, std::size_t)>* body_ = nullptr;
    std::size_t begin_ = 0;
    // Read before a claim, while the next loop may be being written, so atomic.
    std::atomic<std::uint32_t> grain_{1};
    std::atomic<std::uint32_t> total_{0};

    // High half: the loop's generation; low half: the offset of the next item to claim, or
    // `preparing` while the loop's fields are being written.
    std::atomic<std::uint64_t> cursor_{0};
    std::atomic<std::uint32_t> completed_{0};
    std::atomic<std::uint32_t> wakeups_{0};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> failed_{false};
    std::mutex failureMutex_;
    std::exception_ptr failure_;
};

}  // namespace murmurline
