#include "Inference/Parakeet/ParakeetAttentionKernels.h"

#include <immintrin.h>

#include <algorithm>

#include "Inference/Core/CpuFeatures.h"

namespace murmurline::ParakeetAttentionKernels {

namespace {

void multiplyTransposedScalar(const float* a, std::size_t lda, int rows, const float* bt, std::size_t ldb, int depth,
                              int cols, float* scores, std::size_t lds) {
    for (int i = 0; i < rows; ++i) {
        float* s = scores + i * lds;
        std::fill(s, s + cols, 0.0f);
        for (int d = 0; d < depth; ++d) {
            const float x = a[i * lda + d];
            const float* b = bt + d * ldb;
            for (int j = 0; j < cols; ++j) s[j] += x * b[j];
        }
    }
}

void accumulateValuesScalar(const float* p, std::size_t ldp, int rows, int cols, const float* v, std::size_t ldv,
                            int width, float* out, std::size_t ldo) {
    for (int i = 0; i < rows; ++i) {
        float* o = out + i * ldo;
        std::fill(o, o + width, 0.0f);
        for (int j = 0; j < cols; ++j) {
            const float s = p[i * ldp + j];
            const float* vj = v + j * ldv;
            for (int c = 0; c < width; ++c) o[c] += s * vj[c];
        }
    }
}

// Rows × 64 columns of scores per step: sixteen accumulators, four loads of the transposed
// operand per depth step, shared by all rows. Columns past `cols` are masked off.
template <int Rows>
__attribute__((target("avx512f"))) void scoresTile512(const float* a, std::size_t lda, const float* bt,
                                                      std::size_t ldb, int depth, int j0, int cols, float* scores,
                                                      std::size_t lds) {
    __mmask16 mask[4];
#pragma GCC unroll 4
    for (int v = 0; v < 4; ++v) {
        const int remaining = std::clamp(cols - (j0 + 16 * v), 0, 16);
        mask[v] = static_cast<__mmask16>((1u << remaining) - 1u);
    }
    __m512 acc[Rows][4];
#pragma GCC unroll 4
    for (int r = 0; r < Rows; ++r)
#pragma GCC unroll 4
        for (int v = 0; v < 4; ++v) acc[r][v] = _mm512_setzero_ps();
    for (int d = 0; d < depth; ++d) {
        const float* b = bt + d * ldb + j0;
        __m512 bv[4];
#pragma GCC unroll 4
        for (int v = 0; v < 4; ++v) bv[v] = _mm512_maskz_loadu_ps(mask[v], b + 16 * v);
#pragma GCC unroll 4
        for (int r = 0; r < Rows; ++r) {
            const __m512 x = _mm512_set1_ps(a[r * lda + d]);
#pragma GCC unroll 4
            for (int v = 0; v < 4; ++v) acc[r][v] = _mm512_fmadd_ps(x, bv[v], acc[r][v]);
        }
    }
#pragma GCC unroll 4
    for (int r = 0; r < Rows; ++r)
#pragma GCC unroll 4
        for (int v = 0; v < 4; ++v) _mm512_mask_storeu_ps(scores + r * lds + j0 + 16 * v, mask[v], acc[r][v]);
}

__attribute__((target("avx512f"))) void multiplyTransposed512(const float* a, std::size_t lda, int rows,
                                                              const float* bt, std::size_t ldb, int depth, int cols,
                                                              float* scores, std::size_t lds) {
    for (int i0 = 0; i0 < rows; i0 += 4) {
        const float* ai = a + i0 * lda;
        float* si = scores + i0 * lds;
        for (int j0 = 0; j0 < cols; j0 += 64) {
            switch (std::min(4, rows - i0)) {
            case 4: scoresTile512<4>(ai, lda, bt, ldb, depth, j0, cols, si, lds); break;
            case 3: scoresTile512<3>(ai, lda, bt, ldb, depth, j0, cols, si, lds); break;
            case 2: scoresTile512<2>(ai, lda, bt, ldb, depth, j0, cols, si, lds); break;
            default: scoresTile512<1>(ai, lda, bt, ldb, depth, j0, cols, si, lds); break;
            }
        }
    }
}

// Two output rows of up to 128 values held in sixteen registers across all keys.
template <int Rows>
__attribute__((target("avx512f"))) void valuesTile512(const float* p, std::size_t ldp, int cols, const float* v,
                                                      std::size_t ldv, int c0, int width, float* out,
                                                      std::size_t ldo) {
    __mmask16 mask[8];
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) {
        const int remaining = std::clamp(width - (c0 + 16 * k), 0, 16);
        mask[k] = static_cast<__mmask16>((1u << remaining) - 1u);
    }
    __m512 acc[Rows][8];
#pragma GCC unroll 2
    for (int r = 0; r < Rows; ++r)
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k) acc[r][k] = _mm512_setzero_ps();
    for (int j = 0; j < cols; ++j) {
        const float* vj = v + j * ldv + c0;
        __m512 vv[8];
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k) vv[k] = _mm512_maskz_loadu_ps(mask[k], vj + 16 * k);
#pragma GCC unroll 2
        for (int r = 0; r < Rows; ++r) {
            const __m512 s = _mm512_set1_ps(p[r * ldp + j]);
#pragma GCC unroll 8
            for (int k = 0; k < 8; ++k) acc[r][k] = _mm512_fmadd_ps(s, vv[k], acc[r][k]);
        }
    }
#pragma GCC unroll 2
    for (int r = 0; r < Rows; ++r)
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k) _mm512_mask_storeu_ps(out + r * ldo + c0 + 16 * k, mask[k], acc[r][k]);
}

__attribute__((target("avx512f"))) void accumulateValues512(const float* p, std::size_t ldp, int rows, int cols,
                                                            const float* v, std::size_t ldv, int width, float* out,
                                                            std::size_t ldo) {
    for (int i = 0; i < rows; i += 2)
        for (int c0 = 0; c0 < width; c0 += 128) {
            if (rows - i >= 2) valuesTile512<2>(p + i * ldp, ldp, cols, v, ldv, c0, width, out + i * ldo, ldo);
            else valuesTile512<1>(p + i * ldp, ldp, cols, v, ldv, c0, width, out + i * ldo, ldo);
        }
}

bool useAvx512() {
    static const bool available = CpuFeatures::detected().avx512f;
    return available;
}

}  // namespace

void multiplyTransposed(const float* a, std::size_t lda, int rows, const float* bt, std::size_t ldb, int depth,
                        int cols, float* scores, std::size_t lds) {
    if (useAvx512()) multiplyTransposed512(a, lda, rows, bt, ldb, depth, cols, scores, lds);
    else multiplyTransposedScalar(a, lda, rows, bt, ldb, depth, cols, scores, lds);
}

void accumulateValues(const float* p, std::size_t ldp, int rows, int cols, const float* v, std::size_t ldv, int width,
                      float* out, std::size_t ldo) {
    if (useAvx512()) accumulateValues512(p, ldp, rows, cols, v, ldv, width, out, ldo);
    else accumulateValuesScalar(p, ldp, rows, cols, v, ldv, width, out, ldo);
}

}  // namespace murmurline::ParakeetAttentionKernels
