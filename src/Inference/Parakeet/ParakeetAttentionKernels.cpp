#include "Inference/Parakeet/ParakeetAttentionKernels.h"

#include "Inference/Parakeet/ParakeetVectorMath.h"

#include <algorithm>
#include <cmath>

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

// Rows × 64 columns of scores per step: up to twenty-four accumulators, four loads of the
// transposed operand per depth step, shared by all six rows, so the operand, which comes
// from the second-level cache, is read once per six rows. Columns past `cols` are masked off.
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
#pragma GCC unroll 8
    for (int r = 0; r < Rows; ++r)
#pragma GCC unroll 4
        for (int v = 0; v < 4; ++v) acc[r][v] = _mm512_setzero_ps();
    for (int d = 0; d < depth; ++d) {
        const float* b = bt + d * ldb + j0;
        __m512 bv[4];
#pragma GCC unroll 4
        for (int v = 0; v < 4; ++v) bv[v] = _mm512_maskz_loadu_ps(mask[v], b + 16 * v);
#pragma GCC unroll 8
        for (int r = 0; r < Rows; ++r) {
            const __m512 x = _mm512_set1_ps(a[r * lda + d]);
#pragma GCC unroll 4
            for (int v = 0; v < 4; ++v) acc[r][v] = _mm512_fmadd_ps(x, bv[v], acc[r][v]);
        }
    }
#pragma GCC unroll 8
    for (int r = 0; r < Rows; ++r)
#pragma GCC unroll 4
        for (int v = 0; v < 4; ++v) _mm512_mask_storeu_ps(scores + r * lds + j0 + 16 * v, mask[v], acc[r][v]);
}

__attribute__((target("avx512f"))) void multiplyTransposed512(const float* a, std::size_t lda, int rows,
                                                              const float* bt, std::size_t ldb, int depth, int cols,
                                                              float* scores, std::size_t lds) {
    // Columns outermost: one 64-column panel of the transposed operand (32 kB at a depth of
    // 128) stays in the first-level cache for every row tile, so the whole operand is read
    // from further out once per call instead of once per six rows.
    for (int j0 = 0; j0 < cols; j0 += 64)
        for (int i0 = 0; i0 < rows; i0 += 6) {
            const float* ai = a + i0 * lda;
            float* si = scores + i0 * lds;
            switch (std::min(6, rows - i0)) {
            case 6: scoresTile512<6>(ai, lda, bt, ldb, depth, j0, cols, si, lds); break;
            case 5: scoresTile512<5>(ai, lda, bt, ldb, depth, j0, cols, si, lds); break;
            case 4: scoresTile512<4>(ai, lda, bt, ldb, depth, j0, cols, si, lds); break;
            case 3: scoresTile512<3>(ai, lda, bt, ldb, depth, j0, cols, si, lds); break;
            case 2: scoresTile512<2>(ai, lda, bt, ldb, depth, j0, cols, si, lds); break;
            default: scoresTile512<1>(ai, lda, bt, ldb, depth, j0, cols, si, lds); break;
            }
        }
}

// Up to six output rows of 64 values held in twenty-four registers across all keys: each
// value row, read from the second-level cache, feeds six rows.
template <int Rows>
__attribute__((target("avx512f"))) void valuesTile512(const float* p, std::size_t ldp, int j0, int j1, const float* v,
                                                      std::size_t ldv, int c0, int width, float* out,
                                                      std::size_t ldo) {
    __mmask16 mask[4];
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
        const int remaining = std::clamp(width - (c0 + 16 * k), 0, 16);
        mask[k] = static_cast<__mmask16>((1u << remaining) - 1u);
    }
    __m512 acc[Rows][4];
#pragma GCC unroll 8
    for (int r = 0; r < Rows; ++r)
#pragma GCC unroll 4
        for (int k = 0; k < 4; ++k)
            acc[r][k] = j0 == 0 ? _mm512_setzero_ps() : _mm512_maskz_loadu_ps(mask[k], out + r * ldo + c0 + 16 * k);
    for (int j = j0; j < j1; ++j) {
        const float* vj = v + j * ldv + c0;
        __m512 vv[4];
#pragma GCC unroll 4
        for (int k = 0; k < 4; ++k) vv[k] = _mm512_maskz_loadu_ps(mask[k], vj + 16 * k);
#pragma GCC unroll 8
        for (int r = 0; r < Rows; ++r) {
            const __m512 s = _mm512_set1_ps(p[r * ldp + j]);
#pragma GCC unroll 4
            for (int k = 0; k < 4; ++k) acc[r][k] = _mm512_fmadd_ps(s, vv[k], acc[r][k]);
        }
    }
#pragma GCC unroll 8
    for (int r = 0; r < Rows; ++r)
#pragma GCC unroll 4
        for (int k = 0; k < 4; ++k) _mm512_mask_storeu_ps(out + r * ldo + c0 + 16 * k, mask[k], acc[r][k]);
}

__attribute__((target("avx512f"))) void accumulateValues512(const float* p, std::size_t ldp, int rows, int cols,
                                                            const float* v, std::size_t ldv, int width, float* out,
                                                            std::size_t ldo) {
    // Keys in runs of 128: a run's 64-column slice of the values (32 kB) stays in the
    // first-level cache for every row tile, which carries its sums over from the last run.
    constexpr int run = 128;
    for (int c0 = 0; c0 < width; c0 += 64)
        for (int j0 = 0; j0 < cols; j0 += run) {
            const int j1 = std::min(cols, j0 + run);
            for (int i = 0; i < rows; i += 6) {
                const float* pi = p + i * ldp;
                float* oi = out + i * ldo;
                switch (std::min(6, rows - i)) {
                case 6: valuesTile512<6>(pi, ldp, j0, j1, v, ldv, c0, width, oi, ldo); break;
                case 5: valuesTile512<5>(pi, ldp, j0, j1, v, ldv, c0, width, oi, ldo); break;
                case 4: valuesTile512<4>(pi, ldp, j0, j1, v, ldv, c0, width, oi, ldo); break;
                case 3: valuesTile512<3>(pi, ldp, j0, j1, v, ldv, c0, width, oi, ldo); break;
                case 2: valuesTile512<2>(pi, ldp, j0, j1, v, ldv, c0, width, oi, ldo); break;
                default: valuesTile512<1>(pi, ldp, j0, j1, v, ldv, c0, width, oi, ldo); break;
                }
            }
        }
}

// The same steps as the scalar softmax, sixteen lanes at a time, with the polynomial
// exponential.
__attribute__((target("avx512f"))) void softmax512(float* s, const float* shifted, int cols, float scale) {
    using namespace ParakeetVectorMath;
    const __m512 factor = _mm512_set1_ps(scale);
    __m512 largest = _mm512_set1_ps(-INFINITY);
    for (int j = 0; j < cols; j += 16) {
        const __mmask16 mask = firstLanes(cols - j);
        const __m512 v = _mm512_mul_ps(_mm512_add_ps(_mm512_maskz_loadu_ps(mask, s + j), _mm512_maskz_loadu_ps(mask, shifted + j)), factor);
        _mm512_mask_storeu_ps(s + j, mask, v);
        largest = _mm512_mask_max_ps(largest, mask, largest, v);
    }
    const __m512 top = _mm512_set1_ps(_mm512_reduce_max_ps(largest));
    __m512 total = _mm512_setzero_ps();
    for (int j = 0; j < cols; j += 16) {
        const __mmask16 mask = firstLanes(cols - j);
        const __m512 e = exp512(_mm512_sub_ps(_mm512_maskz_loadu_ps(mask, s + j), top));
        _mm512_mask_storeu_ps(s + j, mask, e);
        total = _mm512_mask_add_ps(total, mask, total, e);
    }
    const __m512 inverse = _mm512_set1_ps(1.0f / _mm512_reduce_add_ps(total));
    for (int j = 0; j < cols; j += 16) {
        const __mmask16 mask = firstLanes(cols - j);
        _mm512_mask_storeu_ps(s + j, mask, _mm512_mul_ps(_mm512_maskz_loadu_ps(mask, s + j), inverse));
    }
}

void softmaxScalar(float* s, const float* shifted, int cols, float scale) {
    float largest = -INFINITY;
    for (int j = 0; j < cols; ++j) {
        s[j] = (s[j] + shifted[j]) * scale;
        largest = std::max(largest, s[j]);
    }
    float total = 0.0f;
    for (int j = 0; j < cols; ++j) {
        s[j] = std::exp(s[j] - largest);
        total += s[j];
    }
    const float inverse = 1.0f / total;
    for (int j = 0; j < cols; ++j) s[j] *= inverse;
}

void transposeScalar(const float* src, std::size_t lds, int rows, int cols, float* dst, std::size_t ldd) {
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) dst[c * ldd + r] = src[r * lds + c];
}

// Sixteen rows by sixteen columns in registers: pairs of rows interleaved, then groups of
// four, then the 128-bit lanes exchanged between groups.
__attribute__((target("avx512f"))) void transposeTile512(const float* src, std::size_t lds, float* dst,
                                                         std::size_t ldd) {
    __m512 r[16], t[16], u[16];
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) r[i] = _mm512_loadu_ps(src + i * lds);
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        t[2 * i] = _mm512_unpacklo_ps(r[2 * i], r[2 * i + 1]);
        t[2 * i + 1] = _mm512_unpackhi_ps(r[2 * i], r[2 * i + 1]);
    }
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        u[4 * i] = _mm512_shuffle_ps(t[4 * i], t[4 * i + 2], _MM_SHUFFLE(1, 0, 1, 0));
        u[4 * i + 1] = _mm512_shuffle_ps(t[4 * i], t[4 * i + 2], _MM_SHUFFLE(3, 2, 3, 2));
        u[4 * i + 2] = _mm512_shuffle_ps(t[4 * i + 1], t[4 * i + 3], _MM_SHUFFLE(1, 0, 1, 0));
        u[4 * i + 3] = _mm512_shuffle_ps(t[4 * i + 1], t[4 * i + 3], _MM_SHUFFLE(3, 2, 3, 2));
    }
    // u[4i + k] holds, in lane L, column 4L + k of rows 4i..4i+3.
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
        const __m512 low01 = _mm512_shuffle_f32x4(u[k], u[4 + k], 0x44), high01 = _mm512_shuffle_f32x4(u[k], u[4 + k], 0xEE);
        const __m512 low23 = _mm512_shuffle_f32x4(u[8 + k], u[12 + k], 0x44);
        const __m512 high23 = _mm512_shuffle_f32x4(u[8 + k], u[12 + k], 0xEE);
        _mm512_storeu_ps(dst + (0 + k) * ldd, _mm512_shuffle_f32x4(low01, low23, 0x88));
        _mm512_storeu_ps(dst + (4 + k) * ldd, _mm512_shuffle_f32x4(low01, low23, 0xDD));
        _mm512_storeu_ps(dst + (8 + k) * ldd, _mm512_shuffle_f32x4(high01, high23, 0x88));
        _mm512_storeu_ps(dst + (12 + k) * ldd, _mm512_shuffle_f32x4(high01, high23, 0xDD));
    }
}

__attribute__((target("avx512f"))) void transpose512(const float* src, std::size_t lds, int rows, int cols, float* dst,
                                                     std::size_t ldd) {
    const int fullRows = rows / 16 * 16, fullCols = cols / 16 * 16;
    for (int c = 0; c < fullCols; c += 16)
        for (int r = 0; r < fullRows; r += 16) transposeTile512(src + r * lds + c, lds, dst + c * ldd + r, ldd);
    // The ragged edges, element by element.
    if (fullRows < rows) transposeScalar(src + fullRows * lds, lds, rows - fullRows, cols, dst + fullRows, ldd);
    if (fullCols < cols)
        transposeScalar(src + fullCols, lds, fullRows, cols - fullCols, dst + fullCols * ldd, ldd);
}

}  // namespace

Path bestPath() {
    static const Path best = CpuFeatures::detected().avx512f ? Path::avx512 : Path::portable;
    return best;
}

void multiplyTransposed(Path path, const float* a, std::size_t lda, int rows, const float* bt, std::size_t ldb,
                        int depth, int cols, float* scores, std::size_t lds) {
    if (path == Path::avx512) multiplyTransposed512(a, lda, rows, bt, ldb, depth, cols, scores, lds);
    else multiplyTransposedScalar(a, lda, rows, bt, ldb, depth, cols, scores, lds);
}

void accumulateValues(Path path, const float* p, std::size_t ldp, int rows, int cols, const float* v, std::size_t ldv,
                      int width, float* out, std::size_t ldo) {
    if (path == Path::avx512) accumulateValues512(p, ldp, rows, cols, v, ldv, width, out, ldo);
    else accumulateValuesScalar(p, ldp, rows, cols, v, ldv, width, out, ldo);
}

void transpose(Path path, const float* src, std::size_t lds, int rows, int cols, float* dst, std::size_t ldd) {
    if (path == Path::avx512) transpose512(src, lds, rows, cols, dst, ldd);
    else transposeScalar(src, lds, rows, cols, dst, ldd);
}

void softmax(Path path, float* scores, const float* shifted, int cols, float scale) {
    if (path == Path::avx512) softmax512(scores, shifted, cols, scale);
    else softmaxScalar(scores, shifted, cols, scale);
}

}  // namespace murmurline::ParakeetAttentionKernels
