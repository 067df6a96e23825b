#include <gtest/gtest.h>

#include <cmath>

#include "Inference/Parakeet/ParakeetInt8Kernels.h"
#include "Inference/Parakeet/ParakeetRecognizer.h"
#include "Inference/Parakeet/ParakeetTestModel.h"
#include "Inference/Parakeet/ParakeetVocabulary.h"

namespace murmurline {
namespace {

using namespace ParakeetInt8Kernels;

struct Product {
    std::vector<float> y;
    std::vector<float> exact;
};

Product multiplyWith(Kernel kernel, int rows, int out, int in) {
    testing::ParakeetRandomWeights random(static_cast<std::uint64_t>(rows * 131 + out * 7 + in));
    const auto w = random.uniform(static_cast<std::size_t>(out) * in, 0.5f);
    const auto x = random.uniform(static_cast<std::size_t>(rows) * in, 2.0f);
    const auto bias = random.uniform(out, 0.1f);
    std::vector<std::int8_t> packed(static_cast<std::size_t>(paddedRows(out)) * paddedInputs(in));
    std::vector<float> scales(out);
    std::vector<std::int32_t> sums(paddedRows(out));
    quantizeWeights(w.data(), out, in, packed.data(), scales.data(), sums.data());
    std::vector<std::uint8_t> q(static_cast<std::size_t>(rows) * paddedInputs(in));
    std::vector<float> xScales(rows);
    quantizeActivations(x.data(), rows, in, in, q.data(), xScales.data());
    Product product;
    product.y.assign(static_cast<std::size_t>(rows) * out, NAN);
    multiply(kernel, q.data(), xScales.data(), rows, {out, in, packed.data(), scales.data(), sums.data()}, bias.data(),
             product.y.data(), out, 0, out);
    product.exact.resize(product.y.size());
    for (int r = 0; r < rows; ++r)
        for (int n = 0; n < out; ++n) {
            double sum = bias[n];
            for (int k = 0; k < in; ++k) sum += static_cast<double>(x[r * in + k]) * w[n * in + k];
            product.exact[r * out + n] = static_cast<float>(sum);
        }
    return product;
}

TEST(ParakeetInt8Kernels, EveryKernelComputesTheSameProduct) {
    const struct { int rows, out, in; } shapes[] = {
        {1, 16, 4}, {7, 48, 64}, {13, 40, 36}, {6, 64, 1024}, {25, 33, 130}, {3, 17, 8},
    };
    for (Kernel kernel : {Kernel::avx2, Kernel::avx512vnni}) {
        if (!supports(kernel)) continue;
        for (const auto& s : shapes) {
            const auto expected = multiplyWith(Kernel::scalar, s.rows, s.out, s.in);
            const auto actual = multiplyWith(kernel, s.rows, s.out, s.in);
            // The integer sums are exact, so only the final float scaling may differ.
            for (std::size_t i = 0; i < expected.y.size(); ++i)
                ASSERT_NEAR(actual.y[i], expected.y[i], 1e-5f * (1.0f + std::fabs(expected.y[i])))
                    << name(kernel) << " " << s.rows << "x" << s.out << "x" << s.in << " at " << i;
        }
    }
}

TEST(ParakeetInt8Kernels, QuantizedProductStaysCloseToTheFloatProduct) {
    const struct { int rows, out, in; } shapes[] = {{5, 32, 256}, {9, 17, 1000}};
    for (const auto& s : shapes) {
        const auto product = multiplyWith(bestKernel(), s.rows, s.out, s.in);
        double difference = 0.0, norm = 0.0;
        for (std::size_t i = 0; i < product.y.size(); ++i) {
            difference += std::pow(product.y[i] - product.exact[i], 2);
            norm += std::pow(product.exact[i], 2);
        }
        EXPECT_LT(std::sqrt(difference / norm), 0.02) << s.in;
    }
}

TEST(ParakeetRecognizer, PlansOverlappingWindowsThatCoverEveryFrameOnce) {
    using W = ParakeetRecognizer::Window;
    const struct { std::int64_t frames; int limit; std::vector<W> windows; } cases[] = {
        {0, 100, {}},
        {100, 100, {{0, 100, 0, 100}}},
        {101, 100, {{0, 100, 0, 94}, {88, 101, 94, 101}}},
        {250, 100, {{0, 100, 0, 94}, {88, 188, 94, 182}, {176, 250, 182, 250}}},
    };
    for (const auto& c : cases) EXPECT_EQ(ParakeetRecognizer::planWindows(c.frames, c.limit), c.windows) << c.frames;
}

TEST(ParakeetVocabulary, JoinsPiecesIntoText) {
    const ParakeetVocabulary vocabulary({"<unk>", "\xE2\x96\x81Hel", "lo", "\xE2\x96\x81world", ",", "<|nospeech|>",
                                         "<0x41>", "\xE2\x96\x81\xC3\xA9t\xC3\xA9"});
    const struct { std::vector<int> ids; std::string text; } cases[] = {
        {{1, 2, 3, 4}, "Hello world,"},
        {{0, 1, 5, 2}, "Hello"},
        {{7, 6}, "\xC3\xA9t\xC3\xA9" "A"},
        {{}, ""},
        {{42, -1}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(vocabulary.decode(c.ids), c.text);
}

}  // namespace
}  // namespace murmurline
