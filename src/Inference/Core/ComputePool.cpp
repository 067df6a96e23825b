#include "Inference/Core/ComputePool.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>

namespace murmurline {

namespace {

// How long a worker keeps polling for the next loop before it sleeps: a decode step's loops
// come a few microseconds apart, far closer than a sleep and wake-up would allow, while
// polling much longer would take the processor from other work on the machine.
constexpr auto spinDuration = std::chrono::microseconds(200);

thread_local const ComputePool* currentPool = nullptr;

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

constexpr std::uint32_t preparing = 0xffffffffu;

constexpr std::uint32_t generationOf(std::uint64_t cursor) { return std::uint32_t(cursor >> 32); }
constexpr std::uint32_t indexOf(std::uint64_t cursor) { return std::uint32_t(cursor); }

}  // namespace

ComputePool::ComputePool(unsigned threadCount)
    : threadCount_(threadCount != 0 ? threadCount
                                    : std::max(1u, std::thread::hardware_concurrency())) {
    workers_.reserve(threadCount_ - 1);
    for (unsigned i = 1; i < threadCount_; ++i) workers_.emplace_back([this] { workerLoop(); });
}

ComputePool::~ComputePool() {
    stopping_.store(true, std::memory_order_release);
    wakeups_.fetch_add(1, std::memory_order_acq_rel);
    wakeups_.notify_all();
    for (auto& worker : workers_) worker.join();
}

void ComputePool::runChunks(std::uint32_t generation) {
    std::uint64_t cursor = cursor_.load(std::memory_order_acquire);
    for (;;) {
        if (generationOf(cursor) != generation) return;
        if (indexOf(cursor) == preparing) {
            cpuRelax();
            cursor = cursor_.load(std::memory_order_acquire);
            continue;
        }
        const std::uint32_t total = total_.load(std::memory_order_relaxed);
        const std::uint32_t index = indexOf(cursor);
        if (index >= total) return;
        // Guided sizes: a share of what is left, so that the loop starts with large chunks
        // and ends with small ones, and no thread is left with a large piece at the end.
        const std::uint32_t left = total - index;
        const std::uint32_t size =
            std::min(left, std::max(grain_.load(std::memory_order_relaxed), left / (2 * threadCount_)));
        // The claim succeeds only while the loop is still the one of `generation`; once it
        // has, the loop cannot finish before this chunk does, so its fields stay valid.
        if (!cursor_.compare_exchange_weak(cursor, cursor + size, std::memory_order_acq_rel,
                                           std::memory_order_acquire))
            continue;
        if (!failed_.load(std::memory_order_relaxed)) {
            const std::size_t chunkBegin = begin_ + index;
            try {
                (*body_)(chunkBegin, chunkBegin + size);
            } catch (...) {
                std::lock_guard lock(failureMutex_);
                if (!failure_) failure_ = std::current_exception();
                failed_.store(true, std::memory_order_relaxed);
            }
        }
        completed_.fetch_add(size, std::memory_order_acq_rel);
        cursor = cursor_.load(std::memory_order_acquire);
    }
}

void ComputePool::workerLoop() {
    currentPool = this;
    std::uint32_t seenWakeups = wakeups_.load(std::memory_order_acquire);
    std::uint32_t lastGeneration = 0;
    for (;;) {
        if (stopping_.load(std::memory_order_acquire)) return;
        const std::uint64_t cursor = cursor_.load(std::memory_order_acquire);
        if (generationOf(cursor) != lastGeneration) {
            lastGeneration = generationOf(cursor);
            runChunks(lastGeneration);
            continue;
        }
        // Poll for a while, then sleep until the next loop is announced.
        const auto deadline = std::chrono::steady_clock::now() + spinDuration;
        bool found = false;
        while (!found) {
            for (int i = 0; i < 64 && !found; ++i) {
                cpuRelax();
                found = generationOf(cursor_.load(std::memory_order_acquire)) != lastGeneration ||
                        stopping_.load(std::memory_order_relaxed);
            }
            if (!found && std::chrono::steady_clock::now() > deadline) break;
        }
        if (found) continue;
        const std::uint32_t now = wakeups_.load(std::memory_order_acquire);
        if (now == seenWakeups &&
            generationOf(cursor_.load(std::memory_order_acquire)) == lastGeneration)
            wakeups_.wait(now, std::memory_order_acquire);
        seenWakeups = wakeups_.load(std::memory_order_acquire);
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

    // Offsets share the cursor with the generation and must stay below `preparing`.
    if (total >= preparing) throw std::length_error("A parallel loop of 2^32 - 1 items or more");

    std::lock_guard callLock(callMutex_);
    // A worker still looking at the previous loop must fail its claims from here on.
    const std::uint32_t generation = generationOf(cursor_.load(std::memory_order_relaxed)) + 1;
    cursor_.store((std::uint64_t(generation) << 32) | preparing, std::memory_order_seq_cst);
    body_ = &body;
    begin_ = begin;
    grain_.store(std::uint32_t(std::min<std::size_t>(grain, total)), std::memory_order_relaxed);
    total_.store(std::uint32_t(total), std::memory_order_relaxed);
    failed_.store(false, std::memory_order_relaxed);
    failure_ = nullptr;
    completed_.store(0, std::memory_order_relaxed);
    cursor_.store(std::uint64_t(generation) << 32, std::memory_order_release);
    wakeups_.fetch_add(1, std::memory_order_acq_rel);
    wakeups_.notify_all();

    const ComputePool* outer = currentPool;
    currentPool = this;
    runChunks(generation);
    currentPool = outer;
    // A chunk still running belongs to a worker that may have lost its processor to other
    // work on the machine; after a short spin, yielding lets it be scheduled again.
    for (int spin = 0; completed_.load(std::memory_order_acquire) != total; ++spin) {
        if (spin < 4096) cpuRelax();
        else std::this_thread::yield();
    }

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
    parallelFor(0, count, 1, [&body, count](std::size_t a, std::size_t b) {
        for (std::size_t i = a; i < b; ++i) body(unsigned(i), count);
    });
}

}  // namespace murmurline
