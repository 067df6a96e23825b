#pragma once

#include <cstddef>
#include <cstdint>

#include "Inference/Core/InstructionSet.h"

namespace murmurline::ParakeetAttentionKernels {

// Float kernels of the self-attention at the vector width of a processor class: 512 bits for
// the AVX-512 classes, 256 for the AVX2 ones, else plain loops the compiler vectorizes for the
// baseline instruction set. Every width computes the same values up to rounding. Callers pass
// bestInstructionSet() (or a class the processor runs); the encoder's element-wise steps
// follow the same choice.

// scores[i][j] = Σd a[i][d] · bt[d][j] for i < rows, j < cols; bt is depth × ldb (keys or
// positions transposed, so the inner loop runs along j and vectorizes without reductions).
void multiplyTransposed(InstructionSet set, const float* a, std::size_t lda, int rows, const float* bt,
                        std::size_t ldb, int depth, int cols, float* scores, std::size_t lds);

// out[i][:] = Σj p[i][j] · v[j][:], v is cols × width with row stride ldv.
void accumulateValues(InstructionSet set, const float* p, std::size_t ldp, int rows, int cols, const float* v,
                      std::size_t ldv, int width, float* out, std::size_t ldo);

// dst[c][r] = src[r][c] for r < rows, c < cols.
void transpose(InstructionSet set, const float* src, std::size_t lds, int rows, int cols, float* dst,
               std::size_t ldd);

// scores[j] = softmax over j of (scores[j] + shifted[j]) · scale, in place.
void softmax(InstructionSet set, float* scores, const float* shifted, int cols, float scale);

// The same products with bf16 inputs and float sums, on processors with AVX-512 BF16, where a
// dot-product instruction takes twice the multiply-adds of a float one. Operands are pairs:
// 32-bit lanes that each hold two consecutive terms of the sum as bf16 (the first in the low
// half), rounded to nearest even. The int8 encoder uses them; its products already round
// their activations to eight bits, and bf16 keeps eight bits of mantissa.
bool supportsPairs();

// to[i] = the pair (from[2i], from[2i + 1]) for i < count / 2; an odd count's last pair is
// (from[count - 1], 0).
void packPairs(const float* from, int count, std::uint32_t* to);
// to[c] = the pair (first[c], second[c]) for c < count; second may be null for zeros.
void interleavePairs(const float* first, const float* second, int count, std::uint32_t* to);

// scores[i][j] = Σd a[i][d] · b[d][j] over depth = 2 · pairs: a is rows × pairs (the pairs of
// each row's terms), bt is pairs × ldb (row k the pairs of terms 2k and 2k + 1 of every j).
void multiplyTransposedPairs(const std::uint32_t* a, std::size_t lda, int rows, const std::uint32_t* bt,
                             std::size_t ldb, int pairs, int cols, float* scores, std::size_t lds);

// out[i][:] = Σj p[i][j] · v[j][:] over 2 · pairs keys: p is rows × pairs, v is pairs × width
// with row stride ldv (row k the pairs of keys 2k and 2k + 1 of every column).
void accumulateValuesPairs(const std::uint32_t* p, std::size_t ldp, int rows, int pairs, const std::uint32_t* v,
                           std::size_t ldv, int width, float* out, std::size_t ldo);

// The pair products on AVX-512 BF16 vectors, or on AMX tiles where the processor has them
// (both sum each pair's two products and then add them in float; the tiles take sixteen pairs
// of terms a step). The overloads without a path take the best.
enum class PairPath { vectors, tiles };
bool supports(PairPath path);
PairPath bestPairPath();
const char* name(PairPath path);
void multiplyTransposedPairs(PairPath path, const std::uint32_t* a, std::size_t lda, int rows,
                             const std::uint32_t* bt, std::size_t ldb, int pairs, int cols, float* scores,
                             std::size_t lds);
void accumulateValuesPairs(PairPath path, const std::uint32_t* p, std::size_t ldp, int rows, int pairs,
                           const std::uint32_t* v, std::size_t ldv, int width, float* out, std::size_t ldo);

// dst[k][r] = the pair (x[r][2k], x[r][2k + 1]) for r < rows and k < pairs (at most sixteen),
// where row r of x is a + r · stride, plus sign · (b + r · stride) when b is not null: the pairs
// packPairs makes of each row, transposed to a row per pair, in one pass over a band of keys or
// of position encodings made from two projections. The stride may be negative.
void transposeToPairs(const float* a, const float* b, std::ptrdiff_t stride, float sign, int rows, int pairs,
                      std::uint32_t* dst, std::size_t ldd);

}  // namespace murmurline::ParakeetAttentionKernels
