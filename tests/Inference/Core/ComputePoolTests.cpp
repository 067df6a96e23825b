#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "Inference/Core/ComputePool.h"
#include "Inference/Core/CpuFeatures.h"

namespace murmurline {
namespace {

TEST(ComputePool, CoversEveryIndexExactlyOnceForAnyShape) {
    const struct { unsigned threads; std::size_t begin, end, grain; } cases[] = {
        {1, 0, 100, 1}, {4, 0, 1000, 1}, {4, 5, 6, 1}, {8, 3, 1003, 64},
        {3, 0, 7, 100}, {4, 10, 10, 1}, {8, 0, 100000, 16},
    };
    for (const auto& c : cases) {
        ComputePool pool(c.threads);
        std::vector<std::atomic<int>> hits(c.end + 1);
        std::atomic<bool> chunkTooSmall{false};
        pool.parallelFor(c.begin, c.end, c.grain, [&](std::size_t a, std::size_t b) {
            if (b - a < c.grain && b != c.end) chunkTooSmall = true;
            for (std::size_t i = a; i < b; ++i) hits[i].fetch_add(1);
        });
        for (std::size_t i = 0; i <= c.end; ++i)
            EXPECT_EQ(hits[i].load(), (i >= c.begin && i < c.end) ? 1 : 0)
                << "index " << i << " of [" << c.begin << ", " << c.end << ") on " << c.threads;
        EXPECT_FALSE(chunkTooSmall);
    }
}

TEST(ComputePool, RunsManyLoopsBackToBackAndNestedLoopsInline) {
    ComputePool pool(4);
    std::vector<long> sums(64, 0);
    for (int round = 0; round < 2000; ++round)
        pool.parallelFor(0, sums.size(), 1, [&](std::size_t a, std::size_t b) {
            for (std::size_t i = a; i < b; ++i) {
                long inner = 0;
                pool.parallelFor(0, 10, 1, [&](std::size_t x, std::size_t y) {
                    for (std::size_t j = x; j < y; ++j) inner += long(j);
                });
                sums[i] += inner;
            }
        });
    for (const auto sum : sums) EXPECT_EQ(sum, 2000L * 45);

    std::vector<int> seen(pool.threadCount(), 0);
    pool.runOnEach([&](unsigned thread, unsigned count) {
        EXPECT_EQ(count, pool.threadCount());
        seen[thread] += 1;
    });
    EXPECT_EQ(seen, std::vector<int>(pool.threadCount(), 1));
}

TEST(ComputePool, RethrowsTheBodysExceptionAndStaysUsable) {
    ComputePool pool(4);
    EXPECT_THROW(pool.parallelFor(0, 1000, 1,
                                  [](std::size_t a, std::size_t) {
                                      if (a >= 500) throw std::runtime_error("kernel failed");
                                  }),
                 std::runtime_error);
    std::atomic<std::size_t> total{0};
    pool.parallelFor(0, 1000, 1, [&](std::size_t a, std::size_t b) { total += b - a; });
    EXPECT_EQ(total.load(), 1000u);
}

TEST(CpuFeatures, ImpliedFeaturesAreConsistent) {
    const auto& features = CpuFeatures::detected();
    // Every processor with these extensions has the ones they build on.
    EXPECT_TRUE(!features.avx512bw || features.avx512f);
    EXPECT_TRUE(!features.avx512vnni || features.avx512f);
    EXPECT_TRUE(!features.avxvnni || features.avx2);
    EXPECT_FALSE(features.description().empty());
}

}  // namespace
}  // namespace murmurline
