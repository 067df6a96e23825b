#pragma once

#include <atomic>
#include <cstdint>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace murmurline {

// The threads that run one model's kernels. Unlike a task executor it runs one data-parallel
// loop at a time across its threads and the calling thread, and returns when the loop is done:
// a decode step issues a few hundred such loops, so workers spin briefly between them before
// they sleep, and a loop costs microseconds to start.
//
// Each thread owns an equal share of a loop's items and claims them from a counter of its own,
// so a loop costs each thread a few uncontended claims rather than a turn at one shared
// counter; a thread that runs out takes half of what is left of another's share. A loop is
// finished when its chunks are, not when every worker has seen it: on a machine shared with
// other work a descheduled worker's share is taken by the others, and the loop never waits for
// a thread to be scheduled again unless that thread holds a chunk.
//
// A caller whose loop waits on a chunk still running elsewhere spins briefly, then sleeps until
// the thread that finishes the loop's last chunk wakes it: a chunk held by a worker that lost
// its processor can take milliseconds, and a caller polling all that time would keep a
// processor from that worker and from the process's other threads.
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

    // Calls body(chunkBegin, chunkEnd) over disjoint chunks covering [begin, end), each a
    // whole number of `grain` items except the last. Chunks halve towards the end of each
    // thread's share, so that no thread is left with a large piece at the end. Fewer than
    // 2^32 - 1 items.
    void parallelFor(std::size_t begin, std::size_t end, std::size_t grain,
                     const std::function<void(std::size_t, std::size_t)>& body);

    // Calls body(part, threadCount) for every part in [0, threadCount), in parallel; for loops
    // that partition the work themselves.
    void runOnEach(const std::function<void(unsigned, unsigned)>& body);

private:
    // One thread's share of the current loop. The cursor's high half is the loop's generation,
    // the low half the next unclaimed unit of grain items. `done` counts the share's units that
    // have run, over every loop so far, on a line of its own so that the caller's polling does
    // not slow the owner's claims.
    struct alignas(64) Share {
        std::atomic<std::uint64_t> cursor{0};
        alignas(64) std::atomic<std::uint32_t> done{0};
    };

    void workerLoop(unsigned share);
    // Claims and runs chunks of the loop of `generation`, from share `own` first, until none
    // are left anywhere.
    void runChunks(unsigned own, std::uint32_t generation);
    // Where share `share` of a loop of `units` units begins; it ends where the next begins.
    std::uint32_t shareBegin(std::uint32_t units, unsigned share) const noexcept {
        return std::uint32_t(std::uint64_t(units) * share / threadCount_);
    }
    // The shares' done counts summed.
    std::uint32_t doneUnits() const noexcept;
    // Marks `size` more units of share `share` done; wakes a caller asleep on the loop when
    // they were its last.
    void finishUnits(unsigned share, std::uint32_t size);

    unsigned threadCount_;
    std::vector<std::thread> workers_;
    std::unique_ptr<Share[]> shares_;
    std::mutex callMutex_;  // one loop at a time
    std::uint32_t generation_ = 0;      // under callMutex_
    std::uint32_t completedUnits_ = 0;  // under callMutex_: the shares' done counts summed

    // The current loop, written before its generation is published in the shares' cursors.
    const std::function<void(std::size_t, std::size_t)>* body_ = nullptr;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::size_t grain_ = 1;
    // The loop's generation and its number of units, read before a claim, while the next
    // loop may be being written.
    alignas(64) std::atomic<std::uint64_t> shape_{0};

    // While the caller sleeps on its loop: the done total that ends the loop, with the high bit
    // set; 0 otherwise. `loopEnds_` changes, and is notified, when a worker ends such a loop.
    alignas(64) std::atomic<std::uint64_t> sleepingCaller_{0};
    std::atomic<std::uint32_t> loopEnds_{0};

    alignas(64) std::atomic<std::uint32_t> wakeups_{0};
    std::atomic<std::uint32_t> sleepers_{0};
    // Read by every polling worker, so on a line that the loops never write.
    alignas(64) std::atomic<bool> stopping_{false};
    std::atomic<bool> failed_{false};
    std::mutex failureMutex_;
    std::exception_ptr failure_;
};

}  // namespace murmurline
