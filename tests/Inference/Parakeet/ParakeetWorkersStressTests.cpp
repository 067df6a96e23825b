#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Inference/Parakeet/ParakeetWorkers.h"

namespace murmurline {
namespace {

TEST(ParakeetWorkers, EveryIndexRunsOnceUnderConcurrentCallers) {
    ParakeetWorkers workers(4);
    constexpr int loops = 300;
    auto caller = [&](int seed, long long& total) {
        for (int i = 0; i < loops; ++i) {
            const std::size_t count = static_cast<std::size_t>(1 + (seed * 31 + i * 17) % 257);
            std::vector<std::atomic<int>> hits(count);
            workers.parallelFor(0, count, 1, [&](std::size_t begin, std::size_t end) {
                for (std::size_t k = begin; k < end; ++k) hits[k].fetch_add(1, std::memory_order_relaxed);
            });
            for (std::size_t k = 0; k < count; ++k) ASSERT_EQ(hits[k].load(), 1) << "index " << k << " of " << count;
            total += static_cast<long long>(count);
        }
    };
    long long a = 0, b = 0;
    std::thread other([&] { caller(2, b); });
    caller(1, a);
    other.join();
    EXPECT_GT(a + b, 0);
}

TEST(ParakeetWorkers, ChunksRespectTheRangeAndTheGrain) {
    ParakeetWorkers workers(3);
    const struct { std::size_t begin, end, grain; } cases[] = {{5, 6, 1}, {10, 1000, 64}, {0, 37, 5}, {7, 7, 1}};
    for (const auto& c : cases) {
        std::atomic<std::size_t> covered{0};
        std::atomic<bool> tooSmall{false}, outside{false};
        workers.parallelFor(c.begin, c.end, c.grain, [&](std::size_t b, std::size_t e) {
            if (b < c.begin || e > c.end || b >= e) outside = true;
            if (e - b < c.grain && e != c.end) tooSmall = true;
            covered += e - b;
        });
        EXPECT_EQ(covered.load(), c.end - c.begin);
        EXPECT_FALSE(outside.load());
        EXPECT_FALSE(tooSmall.load());
    }
}

TEST(ParakeetWorkers, RethrowsTheFirstFailureAndStaysUsable) {
    ParakeetWorkers workers(4);
    EXPECT_THROW(workers.parallelFor(0, 100, 1,
                                     [](std::size_t begin, std::size_t) {
                                         if (begin >= 50) throw std::runtime_error("chunk failed");
                                     }),
                 std::runtime_error);
    std::atomic<int> sum{0};
    workers.parallelFor(0, 10, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) sum += static_cast<int>(i);
    });
    EXPECT_EQ(sum.load(), 45);
    // A loop started from inside a body runs inline instead of waiting on itself.
    std::atomic<int> inner{0};
    workers.parallelFor(0, 4, 1, [&](std::size_t, std::size_t) {
        workers.parallelFor(0, 3, 1, [&](std::size_t b, std::size_t e) { inner += static_cast<int>(e - b); });
    });
    EXPECT_EQ(inner.load(), 12);
}

}  // namespace
}  // namespace murmurline
