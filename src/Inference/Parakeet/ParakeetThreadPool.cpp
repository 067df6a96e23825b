#include "Inference/Parakeet/ParakeetThreadPool.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace murmurline {

ParakeetThreadPool::ParakeetThreadPool(std::size_t threads) {
    if (threads == 0) threads = std::max<std::size_t>(1, std::thread::hardware_concurrency());
    for (std::size_t i = 1; i < threads; ++i) workers_.emplace_back([this, i] { workerLoop(i); });
}

ParakeetThreadPool::~ParakeetThreadPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& worker : workers_) worker.join();
}

void ParakeetThreadPool::runChunk(std::size_t chunk) {
    const std::size_t begin = count_ * chunk / chunks_, end = count_ * (chunk + 1) / chunks_;
    if (begin == end) return;
    try {
        (*body_)(begin, end);
    } catch (...) {
        std::lock_guard lock(mutex_);
        if (!error_) error_ = std::current_exception();
    }
}

void ParakeetThreadPool::parallelFor(std::size_t count, const std::function<void(std::size_t, std::size_t)>& body) {
    if (count == 0) return;
    std::lock_guard call(callMutex_);
    const std::size_t chunks = std::min(count, threadCount());
    if (chunks == 1) {
        body(0, count);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        body_ = &body;
        count_ = count;
        chunks_ = chunks;
        pending_ = chunks - 1;
        error_ = nullptr;
        ++generation_;
    }
    wake_.notify_all();
    runChunk(0);
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return pending_ == 0; });
    body_ = nullptr;
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
}

void ParakeetThreadPool::workerLoop(std::size_t index) {
    std::size_t seen = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
        if (stopping_) return;
        seen = generation_;
        if (index >= chunks_) continue;
        lock.unlock();
        runChunk(index);
        lock.lock();
        if (--pending_ == 0) done_.notify_one();
    }
}

}  // namespace murmurline
