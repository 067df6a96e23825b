#include "Inference/Parakeet/ParakeetWorkers.h"

#include <algorithm>
#include <utility>

namespace murmurline {

namespace {

// Polls before a worker sleeps: loops of one encoder layer come microseconds apart.
constexpr int spinIterations = 1 << 12;
// Polls before a caller whose chunks are all taken starts yielding its core.
constexpr int waitSpinIterations = 1 << 8;

thread_local const ParakeetWorkers* insideLoopOf = nullptr;

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace

ParakeetWorkers::ParakeetWorkers(unsigned threads)
    : threadCount_(threads != 0 ? threads : std::max(1u, std::thread::hardware_concurrency())) {
    workers_.reserve(threadCount_ - 1);
    for (unsigned i = 1; i < threadCount_; ++i) workers_.emplace_back([this] { workerLoop(); });
}

ParakeetWorkers::~ParakeetWorkers() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        ++generation_;
        published_.store(generation_, std::memory_order_release);
    }
    wake_.notify_all();
    for (auto& worker : workers_) worker.join();
}

void ParakeetWorkers::run(Loop& loop) {
    for (;;) {
        const std::size_t index = loop.next.fetch_add(1, std::memory_order_relaxed);
        if (index >= loop.chunks) return;
        if (!loop.failed.load(std::memory_order_relaxed)) {
            const std::size_t first = loop.begin + index * loop.chunk;
            const std::size_t last = std::min(loop.end, first + loop.chunk);
            try {
                (*loop.body)(first, last);
            } catch (...) {
                std::lock_guard lock(loop.errorMutex);
                if (!loop.error) loop.error = std::current_exception();
                loop.failed.store(true, std::memory_order_relaxed);
            }
        }
        loop.done.fetch_add(1, std::memory_order_acq_rel);
    }
}

void ParakeetWorkers::workerLoop() {
    std::uint64_t seen = 0;
    for (;;) {
        for (int spin = 0; spin < spinIterations && published_.load(std::memory_order_acquire) == seen; ++spin) relax();
        std::shared_ptr<Loop> loop;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return generation_ != seen; });
            if (stopping_) return;
            seen = generation_;
            loop = loop_;
        }
        // A worker that arrives after its loop is over finds no chunk left and only looks.
        if (loop) {
            insideLoopOf = this;
            run(*loop);
            insideLoopOf = nullptr;
        }
    }
}

void ParakeetWorkers::parallelFor(std::size_t begin, std::size_t end, std::size_t grain,
                                  const std::function<void(std::size_t, std::size_t)>& body) {
    if (begin >= end) return;
    grain = std::max<std::size_t>(grain, 1);
    const std::size_t total = end - begin;
    if (threadCount_ == 1 || insideLoopOf == this || total <= grain) {
        body(begin, end);
        return;
    }
    std::lock_guard call(callMutex_);
    auto loop = std::make_shared<Loop>();
    loop->body = &body;
    loop->begin = begin;
    loop->end = end;
    loop->chunk = std::max(grain, (total + threadCount_ * 4 - 1) / (threadCount_ * 4));
    loop->chunks = (total + loop->chunk - 1) / loop->chunk;
    {
        std::lock_guard lock(mutex_);
        loop_ = loop;
        ++generation_;
        published_.store(generation_, std::memory_order_release);
    }
    wake_.notify_all();

    insideLoopOf = this;
    run(*loop);
    insideLoopOf = nullptr;
    for (int spin = 0; loop->done.load(std::memory_order_acquire) < loop->chunks; ++spin) {
        if (spin < waitSpinIterations) relax();
        else std::this_thread::yield();
    }
    {
        std::lock_guard lock(mutex_);
        if (loop_ == loop) loop_.reset();
    }
    if (loop->error) std::rethrow_exception(loop->error);
}

}  // namespace murmurline
