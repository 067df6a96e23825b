#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace murmurline {

// Fork-join workers for the model's kernels: `parallelFor` splits a range of independent
// work items over the workers and the calling thread and returns when all are done. One
// parallel loop runs at a time; calls from several threads are serialized.
class ParakeetThreadPool {
public:
    // `threads` counts the caller; 0 means the machine's hardware threads.
    explicit ParakeetThreadPool(std::size_t threads = 0);
    ~ParakeetThreadPool();
    ParakeetThreadPool(const ParakeetThreadPool&) = delete;
    ParakeetThreadPool& operator=(const ParakeetThreadPool&) = delete;

    std::size_t threadCount() const noexcept { return workers_.size() + 1; }

    // Calls body(begin, end) on disjoint chunks covering [0, count), at most one chunk per
    // thread. An exception thrown by a chunk is rethrown here after every chunk finished.
    void parallelFor(std::size_t count, const std::function<void(std::size_t, std::size_t)>& body);

private:
    void workerLoop(std::size_t index);
    void runChunk(std::size_t chunk);

    std::vector<std::thread> workers_;
    std::mutex callMutex_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    const std::function<void(std::size_t, std::size_t)>* body_ = nullptr;
    std::size_t count_ = 0;
    std::size_t chunks_ = 0;
    std::size_t generation_ = 0;
    std::size_t pending_ = 0;
    std::exception_ptr error_;
    bool stopping_ = false;
};

}  // namespace murmurline
