#include "Inference/Core/ComputePool.h"

#include <algorithm>
#include <utility>

namespace murmurline {

namespace {

// How long a worker keeps polling for the next loop before it sleeps: a decode step's loops
// come a few microseconds apart, far closer than a sleep and wake-up would allow.
constexpr int spinIterations = 1 << 16;

thread_local const ComputePool* currentPool = nullptr;

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace

ComputePool::ComputePool(unsigned threadCount)
    : threadCount_(threadCount != 0 ? threadCount
                                    : std::max(1u, std::thread::hardware_concurrency())) {
    workers_.reserve(threadCount_ - 1);
    for (unsigned i = 1; i < threadCount_; ++i) workers_.emplace_back([this, i] { workerLoop(i); });
}

ComputePool::~ComputePool() {
    stopping_.store(true, std::memory_order_release);
    generation_.fetch_add(1, std::memory_order_acq_rel);
    generation_.notify_all();
    for (auto& worker : workers_) worker.join();
}

void ComputePool::recordFailure() {
    std::lock_guard lock(failureMutex_);
    if (!failure_) failure_ = std::current_exception();
    failed_.store(true, std::memory_order_relaxed);
}

void ComputePool::runChunks() {
    const Job job = job_;
    for (;;) {
        if (failed_.load(std::memory_order_relaxed)) return;
        const std::size_t chunkBegin = next_.fetch_add(job.chunk, std::memory_order_relaxed);
        if (chunkBegin >= job.end) return;
        const std::size_t chunkEnd = std::min(job.end, chunkBegin + job.chunk);
        try {
            (*job.body)(chunkBegin, chunkEnd);
        } catch (...) {
            recordFailure();
            return;
        }
    }
}

void ComputePool::workerLoop(unsigned) {
    currentPool = this;
    std::uint64_t seen = 0;
    for (;;) {
        std::uint64_t now = generation_.load(std::memory_order_acquire);
        for (int spin = 0; now == seen && spin < spinIterations; ++spin) {
            cpuRelax();
            now = generation_.load(std::memory_order_acquire);
        }
        if (now == seen) {
            generation_.wait(seen, std::memory_order_acquire);
            continue;
        }
        seen = now;
        if (stopping_.load(std::memory_order_acquire)) return;
        runChunks();
        running_.fetch_sub(1, std::memory_order_acq_rel);
    }
}

void ComputePool::parallelFor(std::size_t begin, std::size_t end, std::size_t grain,
                              const std::function<void(std::size_t, std::size_t)>& body) {
    if (begin >= end) return;
    grain = std::max<std::size_t>(grain, 1);
    const std::size_t total = end - begin;
    if (threadCount_ == 1 || currentPool == this || total <= grain) {
        body(begin, end);
        return;
    }

    std::lock_guard callLock(callMutex_);
    // Several chunks per thread even out threads slowed by other work on the machine.
    const std::size_t chunk = std::max(grain, (total + threadCount_ * 4 - 1) / (threadCount_ * 4));
    // Bodies see absolute indices; the job runs over [0, total) and shifts.
    const std::function<void(std::size_t, std::size_t)> shifted =
        [&body, begin](std::size_t a, std::size_t b) { body(begin + a, begin + b); };
    job_ = Job{&shifted, total, chunk};
    next_.store(0, std::memory_order_relaxed);
    failed_.store(false, std::memory_order_relaxed);
    failure_ = nullptr;
    running_.store(unsigned(workers_.size()), std::memory_order_relaxed);
    generation_.fetch_add(1, std::memory_order_acq_rel);
    generation_.notify_all();

    const ComputePool* outer = currentPool;
    currentPool = this;
    runChunks();
    currentPool = outer;
    while (running_.load(std::memory_order_acquire) != 0) cpuRelax();

    if (failure_) {
        auto failure = std::exchange(failure_, nullptr);
        std::rethrow_exception(failure);
    }
}

void ComputePool::runOnEach(const std::function<void(unsigned, unsigned)>& body) {
    const unsigned count = threadCount_;
    if (count == 1 || currentPool == this) {
        for (unsigned i = 0; i < count; ++i) body(i, count);
        return;
    }
    // One chunk per thread index; which OS thread takes which index does not matter.
    parallelFor(0, count, 1, [&body, count](std::size_t a, std::size_t b) {
        for (std::size_t i = a; i < b; ++i) body(unsigned(i), count);
    });
}

}  // namespace murmurline
