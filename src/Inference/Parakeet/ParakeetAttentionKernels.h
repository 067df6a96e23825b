#pragma once

#include <cstddef>

namespace murmurline::ParakeetAttentionKernels {

// Float kernels of the self-attention, AVX-512 or AVX2 where the processor has it, chosen at
// run time from CpuFeatures::detected(), else plain loops the compiler vectorizes for the
// baseline instruction set. Every path computes the same values up to rounding. The encoder's
// element-wise steps follow the same choice.

enum class Path { portable, avx2, avx512 };

// The fastest path this processor runs.
Path bestPath();
bool supports(Path path);
const char* name(Path path);

// scores[i][j] = Σd a[i][d] · bt[d][j] for i < rows, j < cols; bt is depth × ldb (keys or
// positions transposed, so the inner loop runs along j and vectorizes without reductions).
void multiplyTransposed(Path path, const float* a, std::size_t lda, int rows, const float* bt, std::size_t ldb, int depth,
                        int cols, float* scores, std::size_t lds);

// out[i][:] = Σj p[i][j] · v[j][:], v is cols × width with row stride ldv.
void accumulateValues(Path path, const float* p, std::size_t ldp, int rows, int cols, const float* v, std::size_t ldv, int width,
                      float* out, std::size_t ldo);

// dst[c][r] = src[r][c] for r < rows, c < cols.
void transpose(Path path, const float* src, std::size_t lds, int rows, int cols, float* dst, std::size_t ldd);

// scores[j] = softmax over j of (scores[j] + shifted[j]) · scale, in place.
void softmax(Path path, float* scores, const float* shifted, int cols, float scale);

}  // namespace murmurline::ParakeetAttentionKernels
