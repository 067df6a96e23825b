#include "Inference/Parakeet/ParakeetAttentionKernels.h"

#include <algorithm>

namespace murmurline::ParakeetAttentionKernels {

// Plain loops with fixed-width inner tiles: the compiler vectorizes each clone for its
// instruction set, and the loader picks the clone for this processor.
__attribute__((target_clones("avx512f", "avx2", "default")))
void multiplyTransposed(const float* a, std::size_t lda, int rows, const float* bt, std::size_t ldb, int depth,
                        int cols, float* scores, std::size_t lds) {
    constexpr int tileRows = 4, tileCols = 64;
    for (int i0 = 0; i0 < rows; i0 += tileRows) {
        const int ir = std::min(tileRows, rows - i0);
        for (int j0 = 0; j0 < cols; j0 += tileCols) {
            const int jc = std::min(tileCols, cols - j0);
            float acc[tileRows][tileCols] = {};
            if (jc == tileCols && ir == tileRows) {
                for (int d = 0; d < depth; ++d) {
                    const float* b = bt + d * ldb + j0;
#pragma GCC unroll 4
                    for (int r = 0; r < tileRows; ++r) {
                        const float s = a[(i0 + r) * lda + d];
#pragma GCC unroll 64
                        for (int j = 0; j < tileCols; ++j) acc[r][j] += s * b[j];
                    }
                }
            } else {
                for (int d = 0; d < depth; ++d) {
                    const float* b = bt + d * ldb + j0;
                    for (int r = 0; r < ir; ++r) {
                        const float s = a[(i0 + r) * lda + d];
                        for (int j = 0; j < jc; ++j) acc[r][j] += s * b[j];
                    }
                }
            }
            for (int r = 0; r < ir; ++r) std::copy(acc[r], acc[r] + jc, scores + (i0 + r) * lds + j0);
        }
    }
}

__attribute__((target_clones("avx512f", "avx2", "default")))
void accumulateValues(const float* p, std::size_t ldp, int rows, int cols, const float* v, std::size_t ldv, int width,
                      float* out, std::size_t ldo) {
    for (int i = 0; i < rows; ++i) {
        float* o = out + i * ldo;
        std::fill(o, o + width, 0.0f);
        const float* pi = p + i * ldp;
        for (int j = 0; j < cols; ++j) {
            const float s = pi[j];
            const float* vj = v + j * ldv;
            for (int c = 0; c < width; ++c) o[c] += s * vj[c];
        }
    }
}

}  // namespace murmurline::ParakeetAttentionKernels
