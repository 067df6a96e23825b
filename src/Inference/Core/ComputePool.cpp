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
// How many times a caller polls for the end of its loop before it sleeps (some tens of
// microseconds): the last chunks of a loop usually end within that.
constexpr int callerSpins = 4096;
constexpr std::uint64_t callerAsleep = std::uint64_t(1) << 32;

thread_local const ComputePool* currentPool = nullptr;

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

constexpr std::uint32_t generationOf(std::uint64_t cursor) { return std::uint32_t(cursor >> 32); }
constexpr std::uint32_t indexOf(std::uint64_t cursor) { return std::uint32_t(cursor); }

}  // namespace

ComputePool::ComputePool(unsigned threadCount)
    : threadCount_(threadCount != 0 ? threadCount
                                    : std::max(1u, std::thread::hardware_concurrency())),
      shares_(std::make_unique<Share[]>(threadCount_)) {
    workers_.reserve(threadCount_ - 1);
    for (unsigned i = 1; i < threadCount_; ++i) workers_.emplace_back([this, i] { workerLoop(i); });
}

ComputePool::~ComputePool() {
    stopping_.store(true, std::memory_order_release);
    wakeups_.fetch_add(1, std::memory_order_acq_rel);
    wakeups_.notify_all();
    for (auto& worker : workers_) worker.join();
}

void ComputePool::runChunks(unsigned own, std::uint32_t generation) {
    for (unsigned k = 0; k < threadCount_; ++k) {
        const unsigned index = own + k < threadCount_ ? own + k : own + k - threadCount_;
        Share& share = shares_[index];
        std::uint64_t cursor = share.cursor.load(std::memory_order_acquire);
        // A share of another generation has not been handed out yet (the caller, which
        // hands them out before it takes part, will find it), or belongs to a later loop.
        while (generationOf(cursor) == generation) {
            // Read after the cursor: a later loop's shape means this one is over.
            const std::uint64_t shape = shape_.load(std::memory_order_acquire);
            if (generationOf(shape) != generation) return;
            const std::uint32_t end = shareBegin(indexOf(shape), index + 1);
            const std::uint32_t next = indexOf(cursor);
            if (next >= end) break;
            // Half of what is left: the owner's first claim takes half its share, and later
            // ones, or another thread's, take less and less, so the share ends in small pieces.
            const std::uint32_t size = std::max(1u, (end - next) / 2);
            // The claim succeeds only while the loop is still the one of `generation`; once it
            // has, the loop cannot finish before this chunk does, so its fields stay valid.
            if (!share.cursor.compare_exchange_weak(cursor, cursor + size, std::memory_order_acq_rel,
                                                    std::memory_order_acquire))
                continue;
            if (!failed_.load(std::memory_order_relaxed)) {
                const std::size_t chunkBegin = begin_ + std::size_t(next) * grain_;
                const std::size_t chunkEnd = std::min(end_, begin_ + std::size_t(next + size) * grain_);
                try {
                    (*body_)(chunkBegin, chunkEnd);
                } catch (...) {
                    std::lock_guard lock(failureMutex_);
                    if (!failure_) failure_ = std::current_exception();
                    failed_.store(true, std::memory_order_relaxed);
                }
            }
            finishUnits(index, size);
            cursor = share.cursor.load(std::memory_order_acquire);
        }
    }
}

std::uint32_t ComputePool::doneUnits() const noexcept {
    std::uint32_t done = 0;
    // Sequentially consistent, so that of two threads ending a loop's last chunks at once the
    // later one sees the other's: one of them wakes a sleeping caller.
    for (unsigned i = 0; i < threadCount_; ++i) done += shares_[i].done.load(std::memory_order_seq_cst);
    return done;
}

void ComputePool::finishUnits(unsigned share, std::uint32_t size) {
    // Sequentially consistent with the caller's announcement that it sleeps: either this
    // thread sees the announcement, or the caller's check after it sees these units done.
    shares_[share].done.fetch_add(size, std::memory_order_seq_cst);
    const std::uint64_t sleeping = sleepingCaller_.load(std::memory_order_seq_cst);
    if (sleeping == 0 || doneUnits() != std::uint32_t(sleeping)) return;
    loopEnds_.fetch_add(1, std::memory_order_release);
    loopEnds_.notify_all();
}

void ComputePool::workerLoop(unsigned share) {
    currentPool = this;
    const std::atomic<std::uint64_t>& cursor = shares_[share].cursor;
    // A loop is announced in every share's cursor; this thread watches its own.
    std::uint32_t lastGeneration = 0;
    const auto announced = [&] {
        return generationOf(cursor.load(std::memory_order_acquire)) != lastGeneration;
    };
    std::uint32_t seenWakeups = wakeups_.load(std::memory_order_acquire);
    for (;;) {
        if (stopping_.load(std::memory_order_acquire)) return;
        if (announced()) {
            lastGeneration = generationOf(cursor.load(std::memory_order_acquire));
            runChunks(share, lastGeneration);
            continue;
        }
        // Poll for a while, then sleep until the next loop is announced.
        const auto deadline = std::chrono::steady_clock::now() + spinDuration;
        bool found = false;
        while (!found) {
            for (int i = 0; i < 64 && !found; ++i) {
                cpuRelax();
                found = announced() || stopping_.load(std::memory_order_relaxed);
            }
            if (!found && std::chrono::steady_clock::now() > deadline) break;
        }
        if (found) continue;
        // The caller wakes sleepers only when it sees one: registered first, this thread
        // either sees the announcement below or is seen.
        sleepers_.fetch_add(1, std::memory_order_acq_rel);
        const std::uint32_t now = wakeups_.load(std::memory_order_acquire);
        if (now == seenWakeups && !announced() && !stopping_.load(std::memory_order_acquire))
            wakeups_.wait(now, std::memory_order_acquire);
        sleepers_.fetch_sub(1, std::memory_order_relaxed);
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

    // Offsets share the cursors with the generation.
    if (total >= 0xffffffffu) throw std::length_error("A parallel loop of 2^32 - 1 items or more");
    const auto units = std::uint32_t((total + grain - 1) / grain);

    std::lock_guard callLock(callMutex_);
    const std::uint32_t generation = ++generation_;
    body_ = &body;
    begin_ = begin;
    end_ = end;
    grain_ = grain;
    failed_.store(false, std::memory_order_relaxed);
    failure_ = nullptr;
    // The shape first: a worker that sees a share of this generation then reads this shape.
    shape_.store((std::uint64_t(generation) << 32) | units, std::memory_order_release);
    for (unsigned i = 0; i < threadCount_; ++i)
        shares_[i].cursor.store((std::uint64_t(generation) << 32) | shareBegin(units, i), std::memory_order_release);
    // Read by a read-modify-write, which sees the newest count: a worker that registers after
    // it takes this thread's announcement with its own registration, and one registered
    // before is counted here, so none sleeps through a loop.
    if (sleepers_.fetch_add(0, std::memory_order_acq_rel) != 0) {
        wakeups_.fetch_add(1, std::memory_order_acq_rel);
        wakeups_.notify_all();
    }

    const ComputePool* outer = currentPool;
    currentPool = this;
    runChunks(0, generation);
    currentPool = outer;
    // The done counts grow over every loop; this one is over when they have grown by its units.
    completedUnits_ += units;
    const auto finished = [&] { return doneUnits() == completedUnits_; };
    // A chunk still running belongs to a worker that may have lost its processor to other
    // work on the machine; after a short spin the caller sleeps, leaving its processor to
    // that worker or to other threads, until the chunk that ends the loop wakes it.
    for (int spin = 0; spin < callerSpins && !finished(); ++spin) cpuRelax();
    while (!finished()) {
        const std::uint32_t ends = loopEnds_.load(std::memory_order_acquire);
        sleepingCaller_.store(callerAsleep | completedUnits_, std::memory_order_seq_cst);
        // Either a worker finishing a chunk after this sees the announcement, or this check
        // sees its chunk done.
        if (!finished()) loopEnds_.wait(ends, std::memory_order_acquire);
        sleepingCaller_.store(0, std::memory_order_relaxed);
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
