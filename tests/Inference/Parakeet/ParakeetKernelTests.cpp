/*
 * Compares the fast paths of the Parakeet arithmetic with slower references that are easier to
 * check, such as the scalar path or plain loops in double. Random inputs are seeded from the
 * shape, so two runs of one shape see the same numbers and only the path differs. Paths the
 * processor lacks are skipped, so what a run covers depends on the machine. Many output buffers
 * start as NaN or a marker, which shows whether places outside the asked range were left alone.
 * The last two tests need no kernels: they check window planning and text decoding against fixed
 * tables.
 */
#include <gtest/gtest.h>

#include <bit>

#include <algorithm>
#include <cmath>

#include "Inference/Parakeet/ParakeetAttentionKernels.h"
#include "Inference/Core/HalfFloat.h"
#include "Inference/Parakeet/ParakeetHalfMatrix.h"
#include "Inference/Parakeet/ParakeetInt8Kernels.h"
#include "Inference/Parakeet/ParakeetLinear.h"
#include "Inference/Core/ComputePool.h"
#include "Inference/Parakeet/ParakeetRecognizer.h"
#include "Inference/Parakeet/ParakeetTestModel.h"
#include "Inference/Parakeet/ParakeetVocabulary.h"

namespace murmurline {
namespace {

using namespace ParakeetInt8Kernels;

// Leaves out scalar, the path by which the tests that use this list measure the others.
constexpr InstructionSet everyKernel[] = {InstructionSet::avx2, InstructionSet::avxVnni, InstructionSet::avx512Bw,
                                          InstructionSet::avx512Vnni, InstructionSet::amxInt8};

// y is what the kernel made; exact is bias plus the product in floating point, without
// quantization, epilogue or channel range, so the two compare only for a stored product over all
// channels.
struct Product {
    std::vector<float> y;
    std::vector<float> exact;
};

// y over output channels [nBegin, nEnd) (all of them when nEnd is 0); the rest stay NaN. With
// `padded`, the activations are followed by rows of padding that the kernel may load.
Product multiplyWith(InstructionSet kernel, int rows, int out, int in, Epilogue epilogue = Epilogue::store,
                     int nBegin = 0, int nEnd = 0, bool padded = false) {
    // Kernel, epilogue, range and padding stay out of the seed: calls that differ only in kernel,
    // range or padding draw the same weights, activations, bias and residual, in that order.
    testing::ParakeetRandomWeights random(static_cast<std::uint64_t>(rows * 131 + out * 7 + in));
    const auto w = random.uniform(static_cast<std::size_t>(out) * in, 0.5f);
    const auto x = random.uniform(static_cast<std::size_t>(rows) * in, 2.0f);
    const auto bias = random.uniform(out, 0.1f);
    std::vector<std::int8_t> packed(static_cast<std::size_t>(paddedRows(out)) * paddedInputs(in));
    std::vector<float> scales(out);
    std::vector<std::int32_t> sums(paddedRows(out));
    quantizeWeights(w.data(), out, in, packed.data(), scales.data(), sums.data());
    const int readable = padded ? paddedActivationRows(rows) : rows;
    // quantizeActivations is given only the real rows, so the padding rows keep 0xa5. Results that
    // took anything from them would differ from the unpadded scalar run.
    std::vector<std::uint8_t> q(static_cast<std::size_t>(readable) * paddedInputs(in), 0xa5);
    std::vector<float> xScales(rows);
    quantizeActivations(x.data(), rows, in, in, q.data(), xScales.data());
    Product product;
    // What an accumulating product adds to: a residual stream of its own.
    product.y = epilogue == Epilogue::accumulate ? random.uniform(static_cast<std::size_t>(rows) * out, 1.0f)
                                                 : std::vector<float>(static_cast<std::size_t>(rows) * out, NAN);
    multiply(kernel, q.data(), xScales.data(), rows, {out, in, packed.data(), scales.data(), sums.data()},
             bias.data(), product.y.data(), out, nBegin, nEnd ? nEnd : out, epilogue, 0.5f, readable);
    product.exact.resize(product.y.size());
    for (int r = 0; r < rows; ++r)
        for (int n = 0; n < out; ++n) {
            // Summed in double over the unquantized inputs, so that rounding here is negligible
            // beside the quantization error it is used to measure.
            double sum = bias[n];
            for (int k = 0; k < in; ++k) sum += static_cast<double>(x[r * in + k]) * w[n * in + k];
            product.exact[r * out + n] = static_cast<float>(sum);
        }
    return product;
}

TEST(ParakeetInt8Kernels, EveryKernelComputesTheSameProduct) {
    // Output counts cover every mix of full and partial steps of channels and ragged vectors;
    // row counts every remainder of the four- and six-row steps and of the tiles' blocks of
    // sixteen and pairs of them; input counts that are not multiples of four, or of the
    // tiles' 64; sub-ranges of channels as the threads split them. Each also with rows of
    // padding after the activations, which the tile kernel loads in place of a ragged pass.
    const struct {
        int rows, out, in, nBegin, nEnd;
    } shapes[] = {
        {1, 16, 4, 0, 0},     {7, 48, 64, 0, 0},      {13, 40, 36, 0, 0},    {6, 64, 1024, 0, 0},
        {25, 33, 130, 0, 0},  {3, 17, 8, 0, 0},       {11, 112, 20, 0, 0},   {8, 100, 44, 0, 0},
        {5, 8, 7, 0, 0},      {2, 24, 3, 0, 0},       {9, 200, 33, 64, 137}, {4, 130, 16, 128, 130},
        {17, 96, 10, 16, 40}, {1, 256, 12, 192, 256}, {32, 32, 128, 0, 0},   {50, 80, 256, 0, 0},
        {37, 49, 200, 0, 0},  {16, 64, 68, 16, 64},   {70, 96, 192, 32, 81}, {20, 48, 128, 0, 0},
        {48, 32, 64, 0, 0},
    };
    for (InstructionSet kernel : everyKernel) {
        if (!runs(kernel)) continue;
        for (Epilogue epilogue : {Epilogue::store, Epilogue::silu, Epilogue::accumulate})
            for (const auto& s : shapes) {
                // The scalar reference runs without padding and serves both the padded and the
                // unpadded run, since padding must not change a result.
                const auto expected = multiplyWith(InstructionSet::scalar, s.rows, s.out, s.in, epilogue, s.nBegin,
                                                   s.nEnd);
                for (bool padded : {false, true}) {
                    const auto actual = multiplyWith(kernel, s.rows, s.out, s.in, epilogue, s.nBegin, s.nEnd,
                                                     padded);
                    // The integer sums are exact, so only the final float scaling, and the SiLU's
                    // exponential, may differ; channels outside the range stay as they were.
                    for (std::size_t i = 0; i < expected.y.size(); ++i) {
                        const auto where = [&] {
                            return std::string(instructionSetName(kernel)) + " epilogue " +
                                   std::to_string(static_cast<int>(epilogue)) + " " + std::to_string(s.rows) + "x" +
                                   std::to_string(s.out) + "x" + std::to_string(s.in) + " [" +
                                   std::to_string(s.nBegin) + ", " + std::to_string(s.nEnd) + ")" +
                                   (padded ? " padded" : "") + " at " + std::to_string(i);
                        };
                        // Relative for large values and absolute near zero: 1.01e-3 at 100, 1e-5
                        // at 0.
                        const float tolerance = 1e-5f * (1.0f + std::fabs(expected.y[i]));
                        // For store and silu a NaN marks a channel outside the range: with range
                        // [128, 130) of 130 channels, each row has 128 of them in front. For
                        // accumulate the buffer starts with the residual instead, so such channels
                        // are compared with its unchanged values.
                        if (std::isnan(expected.y[i]))
                            ASSERT_TRUE(std::isnan(actual.y[i])) << where();
                        else
                            ASSERT_NEAR(actual.y[i], expected.y[i], tolerance) << where();
                    }
                }
            }
    }
}

// Fed with the offset bytes, a pair could reach 2 * 255 * 127 = 64770, past the 16-bit limit of
// 32767. With the offset of 128 taken off first, the largest pair is 2 * 128 * 127 = 32512, which
// fits.
TEST(ParakeetInt8Kernels, ExtremeBytesDoNotSaturateTheSixteenBitPairs) {
    // vpmaddubsw adds two byte products in 16 bits with saturation: activations at the ends
    // of their range against weights of ±127 are where a kernel that fed it the offset
    // activations would clip. Every row of weights meets every row of activations.
    constexpr int in = 68, out = 32, rows = 5;
    // Weights of 1 and -1 become the bytes 127 and -127, the ends of the quantized range, which
    // the expected sums below take as given.
    std::vector<float> w(static_cast<std::size_t>(out) * in);
    for (int n = 0; n < out; ++n)
        for (int k = 0; k < in; ++k) {
            const int pattern = n % 4;  // all +, all -, alternating, alternating in pairs
            const bool negative = pattern == 1 || (pattern == 2 && k % 2) || (pattern == 3 && k / 2 % 2);
            w[static_cast<std::size_t>(n) * in + k] = negative ? -1.0f : 1.0f;
        }
    std::vector<std::int8_t> packed(static_cast<std::size_t>(paddedRows(out)) * paddedInputs(in));
    std::vector<float> scales(out);
    std::vector<std::int32_t> sums(paddedRows(out));
    quantizeWeights(w.data(), out, in, packed.data(), scales.data(), sums.data());
    // The quantizer's extremes 1 and 255 (−127 and +127), and 0, which it never writes but
    // which the byte form can hold, in the weights' patterns.
    const std::uint8_t low[] = {1, 1, 0, 0, 1}, high[] = {255, 1, 255, 255, 255};
    std::vector<std::uint8_t> q(static_cast<std::size_t>(rows) * paddedInputs(in));
    for (int r = 0; r < rows; ++r)
        for (int k = 0; k < paddedInputs(in); ++k) {
            // Row 0 is all 255 and row 1 all 1; row 2 alternates 255 and 0, row 3 does so in
            // pairs, and row 4 has 255 at every third input and 1 between. Rows 2 and 3 thus line
            // up with the alternating weight patterns, where all products have the same sign and
            // add up instead of cancelling.
            const bool up = r == 0 || (r == 2 && k % 2 == 0) || (r == 3 && k / 2 % 2 == 0) ||
                            (r == 4 && k % 3 == 0);
            // The padding past the real inputs holds 128, the byte for zero, so it adds nothing to
            // a sum.
            q[static_cast<std::size_t>(r) * paddedInputs(in) + k] = k >= in ? 128 : (up ? high[r] : low[r]);
        }
    // With activation scales of 1 an output is scales[n] times the integer sum. Row 0 against
    // channel 0 gives 68 * 127 * 127 = 1096772 before that scaling.
    const std::vector<float> xScales(rows, 1.0f);
    const Weights weights{out, in, packed.data(), scales.data(), sums.data()};
    std::vector<float> expected(static_cast<std::size_t>(rows) * out);
    for (int r = 0; r < rows; ++r)
        for (int n = 0; n < out; ++n) {
            std::int64_t sum = 0;
            for (int k = 0; k < in; ++k)
                sum += (q[static_cast<std::size_t>(r) * paddedInputs(in) + k] - 128) *
                       (w[static_cast<std::size_t>(n) * in + k] < 0 ? -127 : 127);
            expected[static_cast<std::size_t>(r) * out + n] = scales[n] * static_cast<float>(sum);
        }
    for (InstructionSet kernel : {InstructionSet::scalar, InstructionSet::avx2, InstructionSet::avxVnni,
                                  InstructionSet::avx512Bw, InstructionSet::avx512Vnni, InstructionSet::amxInt8}) {
        if (!runs(kernel)) continue;
        std::vector<float> y(expected.size(), NAN);
        multiply(kernel, q.data(), xScales.data(), rows, weights, nullptr, y.data(), out, 0, out);
        for (std::size_t i = 0; i < y.size(); ++i)
            ASSERT_NEAR(y[i], expected[i], 1e-5f * (1.0f + std::fabs(expected[i])))
                << instructionSetName(kernel) << " at " << i;
    }
}

TEST(ParakeetInt8Kernels, EveryKernelQuantizesActivationsToTheSameBytes) {
    const struct {
        int rows, in;
    } shapes[] = {{1, 4}, {3, 17}, {5, 64}, {2, 1000}, {4, 1024}, {1, 31}, {2, 9}, {3, 5}};
    for (InstructionSet kernel : everyKernel) {
        if (!runs(kernel)) continue;
        for (const auto& s : shapes) {
            testing::ParakeetRandomWeights random(static_cast<std::uint64_t>(s.rows * 17 + s.in));
            auto x = random.uniform(static_cast<std::size_t>(s.rows) * s.in, 3.0f);
            std::fill(x.begin(), x.begin() + s.in, 0.0f);  // an all-zero row takes the fallback scale
            const std::size_t bytes = static_cast<std::size_t>(s.rows) * paddedInputs(s.in);
            // Different fillers make a byte that a path leaves unwritten show up as 7 against 9,
            // also in the padding behind the last input.
            std::vector<std::uint8_t> expected(bytes, 7), actual(bytes, 9);
            std::vector<float> expectedScales(s.rows), actualScales(s.rows);
            quantizeActivations(InstructionSet::scalar, x.data(), s.rows, s.in, s.in, expected.data(),
                                expectedScales.data());
            quantizeActivations(kernel, x.data(), s.rows, s.in, s.in, actual.data(), actualScales.data());
            // Bytes and scales must agree exactly, not nearly: a byte off by one changes an
            // integer sum by a whole weight, which the product would carry into its result.
            EXPECT_EQ(actual, expected) << instructionSetName(kernel) << " " << s.rows << "x" << s.in;
            EXPECT_EQ(actualScales, expectedScales) << instructionSetName(kernel) << " " << s.rows << "x" << s.in;
        }
    }
}

TEST(ParakeetAttentionKernels, EveryPathComputesTheSameAttention) {
    namespace A = ParakeetAttentionKernels;
    if (bestInstructionSet() == InstructionSet::scalar) GTEST_SKIP() << "only the portable path runs here";
    // Rows past the six-row tiles, columns past the 16- and 64-wide panels, ragged 8- and
    // 16-lane ends and key runs past 128.
    const struct {
        int rows, depth, cols;
    } shapes[] = {{1, 1, 1}, {6, 8, 64}, {7, 16, 65}, {13, 128, 130}, {36, 5, 300}, {5, 9, 21}, {12, 3, 8}};
    for (InstructionSet path : {InstructionSet::avx2, InstructionSet::avx512Bw}) {
        if (!runs(path)) continue;
        for (const auto& s : shapes) {
            testing::ParakeetRandomWeights random(
                static_cast<std::uint64_t>(s.rows * 1009 + s.depth * 31 + s.cols));
            const auto a = random.uniform(static_cast<std::size_t>(s.rows) * s.depth, 1.0f);
            // Strides are wider than the rows in use, cols + 3 here and depth + 2 for the values,
            // and the gap holds random numbers, so a path that mistook width for stride would miss
            // the scalar result.
            const auto bt = random.uniform(static_cast<std::size_t>(s.depth) * (s.cols + 3), 1.0f);
            const auto shifted = random.uniform(static_cast<std::size_t>(s.rows) * s.cols, 1.0f);
            const auto values = random.uniform(static_cast<std::size_t>(s.cols) * (s.depth + 2), 1.0f);
            struct Result {
                std::vector<float> scores, out;
            };
            // Runs the three steps of attention in order on one path: products into scores, a
            // softmax over each row in place, together with the matching row of shifted, and then
            // the values weighted by the resulting probabilities. Each step reads what the one
            // before it wrote, so an error early on can also show in out.
            auto run = [&](InstructionSet which) {
                Result r{std::vector<float>(static_cast<std::size_t>(s.rows) * s.cols, NAN),
                         std::vector<float>(static_cast<std::size_t>(s.rows) * (s.depth + 1), NAN)};
                A::multiplyTransposed(which, a.data(), s.depth, s.rows, bt.data(), s.cols + 3, s.depth, s.cols,
                                      r.scores.data(), s.cols);
                for (int i = 0; i < s.rows; ++i)
                    A::softmax(which, r.scores.data() + static_cast<std::size_t>(i) * s.cols,
                               shifted.data() + static_cast<std::size_t>(i) * s.cols, s.cols, 0.3f);
                A::accumulateValues(which, r.scores.data(), s.cols, s.rows, s.cols, values.data(), s.depth + 2,
                                    s.depth, r.out.data(), s.depth + 1);
                return r;
            };
            const Result expected = run(InstructionSet::scalar), actual = run(path);
            // By now the scores are probabilities and not negative, so the tolerance does without
            // fabs.
            for (std::size_t i = 0; i < expected.scores.size(); ++i)
                ASSERT_NEAR(actual.scores[i], expected.scores[i], 1e-5f * (1.0f + expected.scores[i]))
                    << instructionSetName(path) << " " << s.rows << "x" << s.depth << "x" << s.cols
                    << " probability " << i;
            for (int i = 0; i < s.rows; ++i)
                for (int c = 0; c < s.depth; ++c) {
                    const std::size_t at = static_cast<std::size_t>(i) * (s.depth + 1) + c;
                    ASSERT_NEAR(actual.out[at], expected.out[at], 1e-5f * (1.0f + std::fabs(expected.out[at])))
                        << instructionSetName(path) << " " << s.rows << "x" << s.depth << "x" << s.cols
                        << " output " << i << "," << c;
                }
            // The column past the output width is the caller's and stays untouched.
            for (int i = 0; i < s.rows; ++i)
                EXPECT_TRUE(std::isnan(actual.out[static_cast<std::size_t>(i) * (s.depth + 1) + s.depth]))
                    << instructionSetName(path);
        }
    }
}

// The bf16 value of a float, rounded to nearest with ties to even, as a float.
float roundedToBf16(float value) {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    // Adding 0x7fff plus the lowest kept bit carries into the upper half only above a tie, or at a
    // tie when the kept half is odd. So 0x3f808000 becomes 0x3f80, while 0x3f818000 becomes
    // 0x3f82.
    return std::bit_cast<float>(((bits + 0x7fffu + ((bits >> 16) & 1u)) >> 16) << 16);
}

TEST(ParakeetAttentionKernels, PairProductsAreTheExactProductsOfTheRoundedTerms) {
    namespace A = ParakeetAttentionKernels;
    if (!A::supportsPairs()) GTEST_SKIP() << "no bf16 dot products here";
    // Odd term counts (a pair half empty), rows past the six-row tiles and the tiles' blocks
    // of sixteen, columns past the 16- and 64-wide panels, pair counts past whole steps of
    // sixteen.
    const struct {
        int rows, terms, cols;
    } shapes[] = {{1, 1, 1},      {6, 2, 64},   {7, 33, 65},  {13, 128, 130},
                  {36, 127, 300}, {50, 77, 40}, {32, 64, 16}, {17, 96, 33}};
    for (const A::PairPath path : {A::PairPath::vectors, A::PairPath::tiles}) {
        if (!A::supports(path)) continue;
        for (const auto& s : shapes) {
            testing::ParakeetRandomWeights random(static_cast<std::uint64_t>(s.rows * 131 + s.terms * 7 + s.cols));
            // Terms go in pairs, rounded up: 33 terms make 17 pairs, the last with one term. ldb
            // leaves three unused entries after each row of b's pairs.
            const int pairs = (s.terms + 1) / 2, ldb = s.cols + 3;
            const auto a = random.uniform(static_cast<std::size_t>(s.rows) * s.terms, 1.0f);
            const auto b = random.uniform(static_cast<std::size_t>(s.terms) * s.cols, 1.0f);
            // a's rows packed term by term; b's rows interleaved two at a time.
            std::vector<std::uint32_t> ap(static_cast<std::size_t>(s.rows) * pairs),
                bp(static_cast<std::size_t>(pairs) * ldb);
            for (int r = 0; r < s.rows; ++r)
                A::packPairs(a.data() + static_cast<std::size_t>(r) * s.terms, s.terms,
                             ap.data() + static_cast<std::size_t>(r) * pairs);
            // Pair row k joins rows 2k and 2k + 1 of b. With 33 terms the last, k = 16, has no row
            // 33 to join, and nullptr stands for it.
            for (int k = 0; k < pairs; ++k)
                A::interleavePairs(
                    b.data() + static_cast<std::size_t>(2 * k) * s.cols,
                    2 * k + 1 < s.terms ? b.data() + static_cast<std::size_t>(2 * k + 1) * s.cols : nullptr, s.cols,
                    bp.data() + static_cast<std::size_t>(k) * ldb);
            for (int r = 0; r < s.rows; ++r)
                for (int t = 0; t < s.terms; ++t) {
                    const std::uint32_t pair = ap[static_cast<std::size_t>(r) * pairs + t / 2];
                    // The even term sits in the low half and the odd one in the high half, and a
                    // bf16 value is the upper half of a float. So 1.0 and 2.0 pack to 0x40003f80;
                    // shifting it left by 16 gives back 1.0, masking gives 2.0.
                    const float unpacked = std::bit_cast<float>(t % 2 == 0 ? pair << 16 : pair & 0xffff0000u);
                    ASSERT_EQ(unpacked, roundedToBf16(a[static_cast<std::size_t>(r) * s.terms + t]))
                        << r << "," << t;
                }
            std::vector<float> scores(static_cast<std::size_t>(s.rows) * (s.cols + 1), NAN), values(scores);
            A::multiplyTransposedPairs(path, ap.data(), pairs, s.rows, bp.data(), ldb, pairs, s.cols, scores.data(),
                                       s.cols + 1);
            A::accumulateValuesPairs(path, ap.data(), pairs, s.rows, pairs, bp.data(), ldb, s.cols, values.data(),
                                     s.cols + 1);
            for (int i = 0; i < s.rows; ++i) {
                for (int j = 0; j < s.cols; ++j) {
                    double exact = 0, magnitude = 0;
                    for (int t = 0; t < s.terms; ++t) {
                        // The reference multiplies terms already rounded to bf16, because that
                        // rounding belongs to the format; only errors of the product itself may
                        // remain.
                        const double term = double(roundedToBf16(a[static_cast<std::size_t>(i) * s.terms + t])) *
                                            roundedToBf16(b[static_cast<std::size_t>(t) * s.cols + j]);
                        exact += term;
                        // Terms of opposite sign can cancel to a sum near zero while their
                        // rounding errors remain, so the tolerance grows with the sum of absolute
                        // terms instead of with the result.
                        magnitude += std::fabs(term);
                    }
                    const std::size_t at = static_cast<std::size_t>(i) * (s.cols + 1) + j;
                    ASSERT_NEAR(scores[at], exact, 1e-5 * (1.0 + magnitude))
                        << A::name(path) << " " << s.rows << "x" << s.terms << "x" << s.cols << " at " << i << ","
                        << j;
                    ASSERT_EQ(values[at], scores[at]) << "the two products are one";
                }
                // The column past the width is the caller's.
                EXPECT_TRUE(std::isnan(scores[static_cast<std::size_t>(i) * (s.cols + 1) + s.cols]));
            }
        }
    }
}

// The expected values take the slow road: build the band as floats, pack each row with packPairs,
// then transpose the pairs one by one. transposeToPairs does all of it in a single call and has to
// give the same bits.
TEST(ParakeetAttentionKernels, PacksBandsIntoTransposedPairsAsPackingEachRowDoes) {
    namespace A = ParakeetAttentionKernels;
    if (!A::supportsPairs()) GTEST_SKIP() << "no bf16 dot products here";
    // Rows short of, at and past a tile of sixteen; bands of one pair up to sixteen, across
    // the eight pairs of the first register; rows read upwards and downwards, alone and as
    // the sum or difference of two.
    const int rowCounts[] = {1, 15, 16, 17, 40, 125};
    const int pairCounts[] = {1, 7, 8, 9, 16};
    const struct {
        bool sum;
        float sign;
        bool upwards;
    } reads[] = {{false, 0.0f, false}, {true, 1.0f, true}, {true, -1.0f, false}};
    constexpr int cols = 40;  // the source rows are wider than any band
    constexpr std::uint32_t untouched = 0xdeadbeefu;
    for (const int rows : rowCounts)
        for (const int pairs : pairCounts)
            for (const auto& read : reads) {
                testing::ParakeetRandomWeights random(static_cast<std::uint64_t>(rows * 31 + pairs));
                const auto first = random.uniform(static_cast<std::size_t>(rows) * cols, 2.0f);
                const auto second = random.uniform(static_cast<std::size_t>(rows) * cols, 2.0f);
                // Reading upwards starts at the last row and steps back by 40: with 15 rows the
                // start is 560, and r = 14 comes to the first row.
                const std::ptrdiff_t stride = read.upwards ? -cols : cols;
                const std::size_t start = read.upwards ? static_cast<std::size_t>(rows - 1) * cols : 0;
                // Starting 3 columns in keeps the band off the row's edge; the widest, 16 pairs or
                // 32 columns, ends before column 35 of 40.
                const float* a = first.data() + start + 3;
                const float* b = read.sum ? second.data() + start + 3 : nullptr;
                std::vector<float> made(static_cast<std::size_t>(rows) * 2 * pairs);
                // The sum or difference is formed in float before packing, so a term is rounded to
                // bf16 once, after the addition.
                for (int r = 0; r < rows; ++r)
                    for (int c = 0; c < 2 * pairs; ++c)
                        made[static_cast<std::size_t>(r) * 2 * pairs + c] = a[r * stride + c] +
                                                                            (b ? read.sign * b[r * stride + c]
                                                                               : 0.0f);
                std::vector<std::uint32_t> packed(static_cast<std::size_t>(rows) * pairs);
                for (int r = 0; r < rows; ++r)
                    A::packPairs(made.data() + static_cast<std::size_t>(r) * 2 * pairs, 2 * pairs,
                                 packed.data() + static_cast<std::size_t>(r) * pairs);
                const std::size_t ldd = rows + 3;
                // Room for sixteen pair rows whatever the number of pairs, all filled with the
                // marker. Comparing the whole buffer then also catches writes past the last pair
                // row or into the three spare entries of each row.
                std::vector<std::uint32_t> expected(16 * ldd, untouched), actual(expected);
                for (int r = 0; r < rows; ++r)
                    for (int k = 0; k < pairs; ++k)
                        expected[static_cast<std::size_t>(k) * ldd + r] =
                            packed[static_cast<std::size_t>(r) * pairs + k];
                A::transposeToPairs(a, b, stride, read.sign, rows, pairs, actual.data(), ldd);
                ASSERT_EQ(actual, expected) << rows << " rows, " << pairs << " pairs, sum " << read.sum << ", sign "
                                            << read.sign << ", upwards " << read.upwards;
            }
}

TEST(ParakeetAttentionKernels, TransposesWholeTilesAndRaggedEdges) {
    namespace A = ParakeetAttentionKernels;
    const struct {
        int rows, cols;
    } shapes[] = {{1, 1}, {16, 16}, {17, 16}, {16, 33}, {50, 21}, {5, 40}, {8, 8}, {9, 15}};
    for (InstructionSet path : {InstructionSet::scalar, InstructionSet::avx2, InstructionSet::avx512Bw}) {
        if (!runs(path)) continue;
        for (const auto& s : shapes) {
            const std::size_t lds = s.cols + 3, ldd = s.rows + 5;
            std::vector<float> src(s.rows * lds), dst(s.cols * ldd, NAN);
            // Each source element holds its own index, so a mismatch shows which element landed
            // there; the largest index, 1199, is exact in float.
            for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<float>(i);
            A::transpose(path, src.data(), lds, s.rows, s.cols, dst.data(), ldd);
            for (int c = 0; c < s.cols; ++c)
                for (int r = 0; r < s.rows; ++r)
                    ASSERT_EQ(dst[c * ldd + r], src[r * lds + c])
                        << s.rows << "x" << s.cols << " at " << r << "," << c;
            for (int c = 0; c < s.cols; ++c)
                EXPECT_TRUE(std::isnan(dst[c * ldd + s.rows])) << "wrote past the rows";
        }
    }
}

TEST(ParakeetInt8Kernels, QuantizedProductStaysCloseToTheFloatProduct) {
    const struct { int rows, out, in; } shapes[] = {{5, 32, 256}, {9, 17, 1000}};
    for (const auto& s : shapes) {
        // The defaults of multiplyWith give a stored product over all channels, the case in which
        // y and exact mean the same.
        const auto product = multiplyWith(bestInstructionSet(), s.rows, s.out, s.in);
        double difference = 0.0, norm = 0.0;
        for (std::size_t i = 0; i < product.y.size(); ++i) {
            difference += std::pow(product.y[i] - product.exact[i], 2);
            norm += std::pow(product.exact[i], 2);
        }
        // The root of the summed squared error over that of the exact result: rounding weights and
        // activations to bytes may cost less than 2 percent of its size.
        EXPECT_LT(std::sqrt(difference / norm), 0.02) << s.in;
    }
}

TEST(ParakeetLinear, EveryOtherInputIsTheWholeLayerOnInputsZeroElsewhere) {
    // A row whose other inputs are zero quantizes to the same scale and bytes either way, so
    // the half layer must give the whole layer's values exactly; odd widths and ragged tiles
    // included.
    const struct { int rows, out, in; } shapes[] = {{7, 48, 64}, {3, 17, 37}, {13, 64, 1026}};
    ComputePool pool(2);
    for (const auto& s : shapes) {
        testing::ParakeetRandomWeights random(static_cast<std::uint64_t>(s.in));
        const auto w = random.uniform(static_cast<std::size_t>(s.out) * s.in, 0.5f);
        ParakeetLinear whole;
        whole.inputs = s.in;
        whole.outputs = s.out;
        whole.weights = w;
        // Comes before everyOtherInput, so both halves are taken from the layer already quantized.
        // Equal results need the halves to keep its weight bytes and scales; a half quantized by
        // itself could get other scales.
        whole.quantizeInMemory();
        for (int first : {0, 1}) {
            const ParakeetLinear half = whole.everyOtherInput(first);
            // Of 37 inputs the even half gets 19 and the odd half 18; 1026 split into 513 each.
            ASSERT_EQ(half.inputs, (s.in - first + 1) / 2);
            ASSERT_EQ(half.outputs, s.out);
            const auto values = random.uniform(static_cast<std::size_t>(s.rows) * half.inputs, 2.0f);
            // Only columns first + 2k of spread are assigned below, so the comparison counts on a
            // new ParakeetMatrix being filled with zeros.
            ParakeetMatrix spread(s.rows, s.in), gathered(s.rows, half.inputs);
            for (int r = 0; r < s.rows; ++r)
                for (int k = 0; k < half.inputs; ++k)
                    spread(r, first + 2 * k) = gathered(r, k) = values[r * half.inputs + k];
            ParakeetMatrix expected, actual;
            whole.apply(spread, expected, pool);
            half.apply(gathered, actual, pool);
            ASSERT_EQ(actual.rows(), expected.rows());
            ASSERT_EQ(actual.cols(), expected.cols());
            for (std::size_t i = 0; i < expected.values().size(); ++i)
                ASSERT_EQ(actual.values()[i], expected.values()[i])
                    << s.in << " inputs from " << first << ", at " << i;
        }
    }
}

TEST(ParakeetHalf, MatricesAndDotProductsAgreeWithTheScalarConversion) {
    for (const int n : {1, 15, 16, 33, 640, 1001}) {
        testing::ParakeetRandomWeights random(static_cast<std::uint64_t>(n));
        const auto w = random.uniform(n, 4.0f), x = random.uniform(n, 1.0f);
        const auto matrix = ParakeetHalfMatrix::fromFloats(w, 1, n);
        double expected = 0.0, magnitude = 0.0;
        for (int k = 0; k < n; ++k) {
            ASSERT_EQ(matrix.values[k], floatToHalf(w[k])) << n << " at " << k;
            // Taken from the stored halves, not from w, so the loss in converting to half
            // precision does not count against the dot product.
            expected += static_cast<double>(halfToFloat(matrix.values[k])) * x[k];
            magnitude += std::fabs(static_cast<double>(w[k]) * x[k]);
        }
        EXPECT_NEAR(ParakeetHalf::dot(matrix.row(0), x.data(), n), expected, 1e-6 * magnitude + 1e-6) << n;
    }
}

TEST(ParakeetRecognizer, PlansOverlappingWindowsThatCoverEveryFrameOnce) {
    using W = ParakeetRecognizer::Window;
    // A window lists the frames it spans and then the frames kept from it. Neighbours overlap by
    // 12 and the cut falls in the middle: with 101 frames, 0 to 100 and 88 to 101 meet at 94. Kept
    // ranges join without gap or overlap, the last window may be short, and no frames give no
    // window.
    const struct {
        std::int64_t frames;
        int limit;
        std::vector<W> windows;
    } cases[] = {
        {0, 100, {}},
        {100, 100, {{0, 100, 0, 100}}},
        {101, 100, {{0, 100, 0, 94}, {88, 101, 94, 101}}},
        {250, 100, {{0, 100, 0, 94}, {88, 188, 94, 182}, {176, 250, 182, 250}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParakeetRecognizer::planWindows(c.frames, c.limit), c.windows) << c.frames;
}

TEST(ParakeetVocabulary, JoinsPiecesIntoText) {
    const ParakeetVocabulary vocabulary({"<unk>", "\xE2\x96\x81Hel", "lo", "\xE2\x96\x81world", ",", "<|nospeech|>",
                                         "<0x41>", "\xE2\x96\x81\xC3\xA9t\xC3\xA9"});
    // Ids 0 and 5 are control pieces and add nothing, the word start turns into a space that is
    // dropped at the start of the text, and <0x41> adds the byte for "A". Ids outside the table,
    // here 42 and -1, are skipped. The expected text of {7, 6} is split in two because \xA9
    // followed by A would be read as one longer escape.
    const struct {
        std::vector<int> ids;
        std::string text;
    } cases[] = {
        {{1, 2, 3, 4}, "Hello world,"},
        {{0, 1, 5, 2}, "Hello"},
        {{7, 6},
         "\xC3\xA9t\xC3\xA9"
         "A"},
        {{}, ""},
        {{42, -1}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(vocabulary.decode(c.ids), c.text);
}

}  // namespace
}  // namespace murmurline
