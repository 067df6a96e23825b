/*
 * Holds the 8-lane and 16-lane exponentials against std::exp and against each other: one list of
 * arguments goes through both, each run only where the processor has the instructions.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "Inference/Core/CpuFeatures.h"
#include "Inference/Core/VectorExp.h"

namespace murmurline {
namespace {

// The target attribute allows these instructions in this function alone, so a caller must check
// CpuFeatures first.
__attribute__((target("avx2,fma"))) void exp8(const float* in, float* out) {
    _mm256_storeu_ps(out, exp256(_mm256_loadu_ps(in)));
}

__attribute__((target("avx512f"))) void exp16(const float* in, float* out) {
    _mm512_storeu_ps(out, exp512(_mm512_loadu_ps(in)));
}

// Arguments across the whole range, the clamps and a step past each included, sixteen a row.
std::vector<float> arguments() {
    std::vector<float> x;
    for (float v = -90.0f; v < 90.0f; v += 0.0137f) x.push_back(v);
    for (const float v : {-87.3f, -87.29f, -87.31f, 88.7f, 88.69f, 100.0f, -1000.0f, 0.0f, -0.0f})
        x.push_back(v);
    while (x.size() % 16 != 0) x.push_back(1.0f);
    return x;
}

TEST(VectorExp, EightLanesFollowExpAndEqualSixteenLanes) {
    const auto& cpu = CpuFeatures::detected();
    if (!cpu.avx2 || !cpu.fma) GTEST_SKIP() << "no AVX2 on this processor";
    const auto x = arguments();
    std::vector<float> narrow(x.size());
    for (std::size_t i = 0; i < x.size(); i += 8) exp8(x.data() + i, narrow.data() + i);
    for (std::size_t i = 0; i < x.size(); ++i) {
        // Below -87.3 the result is exactly 0; -87.3 itself still follows exp.
        if (x[i] < -87.3f) {
            EXPECT_EQ(narrow[i], 0.0f) << x[i];
            continue;
        }
        // Above 88.7 the argument is held there, so 100 gives exp(88.7), about 3.3e38, which still
        // fits a float.
        const double expected = std::exp(double(std::min(x[i], 88.7f)));
        ASSERT_TRUE(std::isfinite(narrow[i])) << x[i];
        ASSERT_NEAR(narrow[i], expected, 1e-6 * expected) << x[i];
    }
    if (!cpu.avx512f) return;
    std::vector<float> wide(x.size());
    for (std::size_t i = 0; i < x.size(); i += 16) exp16(x.data() + i, wide.data() + i);
    for (std::size_t i = 0; i < x.size(); ++i) ASSERT_EQ(narrow[i], wide[i]) << x[i];
}

}  // namespace
}  // namespace murmurline
