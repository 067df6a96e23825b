#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "Inference/Core/HalfFloat.h"

namespace murmurline {
namespace {

TEST(HalfFloat, EveryHalfSurvivesTheRoundTripThroughFloat) {
    for (std::uint32_t bits = 0; bits < 0x10000u; ++bits) {
        const auto half = static_cast<std::uint16_t>(bits);
        if ((half & 0x7c00u) == 0x7c00u && (half & 0x3ffu)) continue;  // NaN payloads need not survive
        ASSERT_EQ(floatToHalf(halfToFloat(half)), half) << std::hex << bits;
    }
    EXPECT_TRUE(std::isnan(halfToFloat(floatToHalf(NAN))));
}

TEST(HalfFloat, RoundsToNearestWithTiesToEven) {
    const struct { float value; std::uint16_t half; } cases[] = {
        {0.0f, 0x0000}, {-0.0f, 0x8000}, {1.0f, 0x3c00}, {-2.5f, 0xc100},
        {1.0f + 1.0f / 2048, 0x3c00},        // halfway between 1 and the next half: the even one
        {1.0f + 3.0f / 2048, 0x3c02},        // halfway again, now up to the even one
        {1.0f + 1.0f / 2048 + 1e-7f, 0x3c01},
        {65504.0f, 0x7bff},                  // the largest half
        {65520.0f, 0x7c00},                  // halfway to the next power of two: infinity
        {1e9f, 0x7c00}, {-INFINITY, 0xfc00},
        {0x1p-14f, 0x0400},                  // the smallest normal
        {0x1p-24f, 0x0001},                  // the smallest subnormal
        {0x1p-25f, 0x0000},                  // half of it: a tie, to even zero
        {0x1.8p-24f, 0x0002},                // one and a half of it: a tie, to even two
        {0x1.8p-25f, 0x0001},                // three quarters of it: up
        {0x1p-14f - 0x1p-25f, 0x0400},       // rounds up into the smallest normal
    };
    for (const auto& c : cases) EXPECT_EQ(floatToHalf(c.value), c.half) << c.value;
}

TEST(HalfFloat, ArraysConvertAsSingleValuesDo) {
    // Lengths around the vector width, values across the whole range of halves.
    for (const std::size_t n : {std::size_t(1), std::size_t(7), std::size_t(8), std::size_t(29)}) {
        std::vector<float> values(n);
        for (std::size_t i = 0; i < n; ++i) values[i] = std::ldexp(float(i) - 13.37f, int(i % 40) - 20);
        std::vector<std::uint16_t> halves(n);
        floatsToHalves(values.data(), halves.data(), n);
        std::vector<float> back(n);
        halvesToFloats(halves.data(), back.data(), n);
        for (std::size_t i = 0; i < n; ++i) {
            ASSERT_EQ(halves[i], floatToHalf(values[i])) << n << " at " << i;
            ASSERT_EQ(back[i], halfToFloat(halves[i])) << n << " at " << i;
        }
    }
}

}  // namespace
}  // namespace murmurline
