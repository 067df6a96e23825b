#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace murmurline {

// The threads that run the speech model's data-parallel loops. A loop is over once all of its
// chunks are done: a worker that has not woken up yet, or was descheduled by other work on the
// machine, holds up nobody unless it is in the middle of a chunk, and a waiting caller yields
// its core instead of spinning. The encoder issues some thirty loops per layer, so on a busy
// machine waiting for every worker to check in would cost more than the work.
//
// parallelFor may be called from any thread; concurrent callers take turns, and a call from
// inside a loop body runs inline. The first exception a body throws is rethrown once the loop
// is over; chunks not yet started are then skipped.
class ParakeetWorkers {
public:
    // `threads` counts the calling thread; 0 means one per hardware thread.
    explicit ParakeetWorkers(unsigned threads);
    ~ParakeetWorkers();
    ParakeetWorkers(const ParakeetWorkers&) = delete;
    ParakeetWorkers& operator=(const ParakeetWorkers&) = delete;

    unsigned threadCount() const noexcept { return threadCount_; }

    // body(chunkBegin, chunkEnd) over disjoint chunks covering [begin, end), each at least
    // `grain` long except the last, a few per thread.
    void parallelFor(std::size_t begin, std::size_t end, std::size_t grain,
                     const std::function<void(std::size_t, std::size_t)>& body);

private:
    struct Loop {
        const std::function<void(std::size_t, std::size_t)>* body = nullptr;
        std::size_t begin = 0, end = 0, chunk = 1, chunks = 0;
        std::atomic<std::size_t> next{0};
        std::atomic<std::size_t> done{0};
        std::atomic<bool> failed{false};
        std::mutex errorMutex;
        std::exception_ptr error;
    };

    static void run(Loop& loop);
    void workerLoop();

    unsigned threadCount_;
    std::vector<std::thread> workers_;
    std::mutex callMutex_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::shared_ptr<Loop> loop_;
    std::uint64_t generation_ = 0;
    std::atomic<std::uint64_t> published_{0};
    bool stopping_ = false;
};

}  // namespace murmurline
