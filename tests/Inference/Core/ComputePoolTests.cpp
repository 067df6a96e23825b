/*
 * Checks how the pool splits ranges of different shapes, then how processor feature flags relate
 * and how a cap trims them. The pool test counts visits per index in atomics and reads them once
 * the loop has returned. The feature tests look at the flags detected on the running machine and
 * at hand-built sets, comparing capped sets through their text description.
 */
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
        // One slot past the range, so that a body running on index `end` is counted as an error
        // instead of writing out of bounds.
        std::vector<std::atomic<int>> hits(c.end + 1);
        std::atomic<bool> chunkTooSmall{false};
        pool.parallelFor(c.begin, c.end, c.grain, [&](std::size_t a, std::size_t b) {
            // A chunk may be shorter than the grain only if it ends the range: [0, 7) with grain
            // 100 is fine. The flag is atomic because several threads may set it.
            if (b - a < c.grain && b != c.end) chunkTooSmall = true;
            for (std::size_t i = a; i < b; ++i) hits[i].fetch_add(1);
        });
        for (std::size_t i = 0; i <= c.end; ++i)
            EXPECT_EQ(hits[i].load(), (i >= c.begin && i < c.end) ? 1 : 0)
                << "index " << i << " of [" << c.begin << ", " << c.end << ") on " << c.threads;
        EXPECT_FALSE(chunkTooSmall);
    }
}

TEST(CpuFeatures, ImpliedFeaturesAreConsistent) {
    const auto& features = CpuFeatures::detected();
    // Every processor with these extensions has the ones they build on.
    EXPECT_TRUE(!features.avx512bw || features.avx512f);
    EXPECT_TRUE(!features.avx512vnni || features.avx512f);
    EXPECT_TRUE(!features.avxvnni || features.avx2);
    EXPECT_TRUE(!features.avx512bf16 || features.avx512f);
    EXPECT_TRUE(!features.amxInt8 || features.avx512vnni);
    EXPECT_TRUE(!features.amxBf16 || features.avx512bf16);
    EXPECT_FALSE(features.description().empty());
}

TEST(CpuFeatures, CapRemovesEverythingAboveItsClass) {
    CpuFeatures all;
    all.avx2 = all.fma = all.f16c = all.avx512f = all.avx512bw = all.avx512vnni = all.avxvnni = all.avx512bf16 =
        all.amxInt8 = all.amxBf16 = true;
    struct Case {
        const char* cap;
        const char* left;
    };
    // `left` is compared as whole text, so the order of names counts too. An unknown cap such as
    // "pentium" removes nothing, just like a null one, and "avx512bw" drops avxvnni although
    // "avx512vnni" keeps it.
    const Case cases[] = {
        {"scalar", "none"},
        {"avx2", "avx2 fma f16c"},
        {"avxvnni", "avx2 fma f16c avxvnni"},
        {"avx512bw", "avx2 fma f16c avx512f avx512bw"},
        {"avx512vnni", "avx2 fma f16c avx512f avx512bw avx512vnni avxvnni"},
        {"pentium", "avx2 fma f16c avx512f avx512bw avx512vnni avxvnni avx512bf16 amx-int8 amx-bf16"},
        {nullptr, "avx2 fma f16c avx512f avx512bw avx512vnni avxvnni avx512bf16 amx-int8 amx-bf16"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CpuFeatures::capped(all, c.cap).description(), c.left) << (c.cap ? c.cap : "no cap");

    // A cap never adds what the machine lacks.
    CpuFeatures avx2Only;
    // f16c stays off here, and the cap, which would let it through, must not switch it on.
    avx2Only.avx2 = avx2Only.fma = true;
    EXPECT_EQ(CpuFeatures::capped(avx2Only, "avx512vnni").description(), "avx2 fma");
}

}  // namespace
}  // namespace murmurline
