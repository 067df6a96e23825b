#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "Inference/Core/ComputePool.h"
#include "Inference/Qwen3/QuantizedActivations.h"
#include "Inference/Qwen3/QuantizedKernels.h"
#include "Inference/Qwen3/RandomQuantizedMatrix.h"

namespace murmurline {
namespace {

// y = W·x in double precision from the dequantized weights.
std::vector<double> reference(const QuantizedMatrix& w, const std::vector<float>& x, std::size_t count) {
    std::vector<double> y(count * w.rows);
    std::vector<float> row(w.cols);
    for (std::size_t r = 0; r < w.rows; ++r) {
        w.dequantizeRow(r, row.data());
        for (std::size_t m = 0; m < count; ++m) {
            double sum = 0;
            for (std::size_t k = 0; k < w.cols; ++k) sum += double(row[k]) * x[m * w.cols + k];
            y[m * w.rows + r] = sum;
        }
    }
    return y;
}

struct Shape {
    std::size_t rows, cols, groupSize, count;
};
// Odd row counts and token counts reach every edge of the register tiles; 70 tokens cross a
// token block, 101 rows in one call several blocks of unpacked rows. Groups of 128 and 256 add
// the integer sums of several halves per scale.
const Shape shapes[] = {
    {37, 256, 64, 1},  {37, 256, 64, 5},  {64, 384, 128, 7}, {19, 128, 32, 3},   {33, 1024, 64, 70},
    {8, 3072, 64, 2},  {21, 256, 64, 4},  {23, 512, 256, 5}, {101, 256, 64, 17}, {101, 512, 256, 4},
    {37, 1024, 64, 1}, {42, 3072, 64, 1},  // single activation rows on the decode kernel
};

TEST(QuantizedKernels, VectorQuantizationEqualsThePlainLoop) {
    const struct {
        std::size_t cols, groupSize;
    } cases[] = {{128, 64}, {1024, 64}, {384, 128}, {256, 32}, {512, 256}};
    std::mt19937 random(3);
    std::normal_distribution<float> normal(0.0f, 2.0f);
    for (const auto& c : cases) {
        const std::size_t count = 3;
        std::vector<float> x(count * c.cols);
        for (auto& v : x) v = normal(random);
        // A group of zeros, and values on exact half steps of a group whose largest is 127.
        std::fill(x.begin(), x.begin() + std::ptrdiff_t(c.groupSize), 0.0f);
        for (std::size_t i = 0; i < c.groupSize; ++i)
            x[c.cols + i] = i == 0 ? 127.0f : float(int(i % 40) - 20) + 0.5f;
        QuantizedActivations fast, plain;
        fast.quantize(x.data(), count, c.cols, c.cols, c.groupSize);
        plain.quantizePlain(x.data(), count, c.cols, c.cols, c.groupSize);
        for (std::size_t m = 0; m < count; ++m) {
            for (std::size_t i = 0; i < c.cols; ++i)
                ASSERT_EQ(fast.values(m)[i], plain.values(m)[i])
                    << c.cols << "/" << c.groupSize << " row " << m << " at " << i;
            for (std::size_t g = 0; g < fast.groups(); ++g) {
                ASSERT_EQ(fast.scales(m)[g], plain.scales(m)[g]) << m << " group " << g;
                ASSERT_EQ(fast.sums(m)[g], plain.sums(m)[g]) << m << " group " << g;
            }
            for (std::size_t lane = 0; lane < c.cols / 8; ++lane)
                ASSERT_EQ(fast.laneScales(m)[lane], plain.laneScales(m)[lane]);
        }
    }
}

TEST(QuantizedKernels, DequantizesTheMlxLayout) {
    // One row of 64 values: byte k holds value 2k low and 2k+1 high; w = s·q + b.
    std::vector<std::uint8_t> packed(32);
    for (std::size_t k = 0; k < 32; ++k) packed[k] = std::uint8_t((k % 16) | ((15 - k % 16) << 4));
    const float scale = 0.5f, bias = -2.0f;
    const QuantizedMatrix w{packed.data(), &scale, &bias, TensorType::f32, 1, 64, 64};
    std::vector<float> row(64);
    w.dequantizeRow(0, row.data());
    for (std::size_t k = 0; k < 32; ++k) {
        EXPECT_FLOAT_EQ(row[2 * k], 0.5f * float(k % 16) - 2.0f) << k;
        EXPECT_FLOAT_EQ(row[2 * k + 1], 0.5f * float(15 - k % 16) - 2.0f) << k;
    }
}

TEST(QuantizedKernels, ScalarPathIsExactWhenActivationsAreRepresentable) {
    // Integers with 127 as each group's largest magnitude quantize without error, so the
    // integer path must equal the float product up to rounding: this pins down the layouts.
    for (const auto& shape : shapes) {
        testing::RandomQuantizedMatrix w(shape.rows, shape.cols, shape.groupSize, 7);
        std::mt19937 random(3);
        std::uniform_int_distribution<int> value(-127, 127);
        std::vector<float> x(shape.count * shape.cols);
        for (std::size_t i = 0; i < x.size(); ++i) x[i] = i % shape.groupSize == 0 ? 127.0f : float(value(random));
        QuantizedActivations q;
        q.quantize(x.data(), shape.count, shape.cols, shape.cols, shape.groupSize);
        std::vector<float> y(shape.count * shape.rows);
        quantizedMatmulRows(InstructionSet::scalar, w.matrix, q, 0, shape.rows, y.data(), shape.rows);
        const auto expected = reference(w.matrix, x, shape.count);
        for (std::size_t i = 0; i < y.size(); ++i)
            ASSERT_NEAR(y[i], expected[i], 1e-4 * (1 + std::fabs(expected[i])))
                << "shape " << shape.rows << "x" << shape.cols << " g" << shape.groupSize << " at " << i;
    }
}

TEST(QuantizedKernels, EveryPathOfThisProcessorAgreesWithScalar) {
    ComputePool pool(3);
    for (const auto& shape : shapes) {
        testing::RandomQuantizedMatrix w(shape.rows, shape.cols, shape.groupSize, 11);
        std::mt19937 random(5);
        std::normal_distribution<float> normal(0.0f, 1.0f);
        std::vector<float> x(shape.count * shape.cols);
        for (auto& v : x) v = normal(random);
        QuantizedActivations q;
        q.quantize(x.data(), shape.count, shape.cols, shape.cols, shape.groupSize);

        std::vector<float> scalar(shape.count * shape.rows);
        quantizedMatmulRows(InstructionSet::scalar, w.matrix, q, 0, shape.rows, scalar.data(), shape.rows);
        // Against the float product the int8 activations cost well under 1% of the size of
        // the terms; a wrong nibble or lane would cost far more.
        const auto exact = reference(w.matrix, x, shape.count);
        double magnitude = 0;
        for (const auto v : exact) magnitude = std::max(magnitude, std::fabs(v));
        for (std::size_t i = 0; i < scalar.size(); ++i) ASSERT_NEAR(scalar[i], exact[i], 0.01 * magnitude) << i;

        for (const auto path : quantizedKernelSets()) {
            // Split across the pool's threads in small chunks of rows, and in one call over
            // every row.
            std::vector<float> y(scalar.size(), std::nanf(""));
            std::vector<float> whole(scalar.size(), std::nanf(""));
            quantizedMatmul(pool, path, w.matrix, q, y.data(), shape.rows);
            quantizedMatmulRows(path, w.matrix, q, 0, shape.rows, whole.data(), shape.rows);
            for (std::size_t i = 0; i < y.size(); ++i) {
                ASSERT_NEAR(y[i], scalar[i], 1e-5 * magnitude)
                    << instructionSetName(path) << " shape " << shape.rows << "x" << shape.cols << " g"
                    << shape.groupSize << " tokens " << shape.count << " at " << i;
                ASSERT_NEAR(whole[i], scalar[i], 1e-5 * magnitude)
                    << instructionSetName(path) << " in one call, shape " << shape.rows << "x" << shape.cols << " g"
                    << shape.groupSize << " tokens " << shape.count << " at " << i;
            }
        }
    }
}

}  // namespace
}  // namespace murmurline
