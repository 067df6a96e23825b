#include "Inference/Parakeet/ParakeetAttentionKernels.h"

#include "Inference/Parakeet/ParakeetVectorMath.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "Inference/Core/CpuFeatures.h"
#include "Inference/Core/SimdLanes256.h"
#include "Inference/Core/SimdLanes512.h"
#include "Inference/Core/TileConfig.h"

namespace murmurline::ParakeetAttentionKernels {

namespace {

void multiplyTransposedScalar(const float* a, std::size_t lda, int rows, const float* bt, std::size_t ldb,
                              int depth, int cols, float* scores, std::size_t lds) {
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

// Sixteen rows by sixteen columns in registers, in place: pairs of rows interleaved, then
// groups of four, then the 128-bit lanes exchanged between groups.
__attribute__((target("avx512f"), always_inline)) inline void transposeRegisters512(__m512 (&r)[16]) {
    __m512 t[16], u[16];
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
        const __m512 low01 = _mm512_shuffle_f32x4(u[k], u[4 + k], 0x44),
                     high01 = _mm512_shuffle_f32x4(u[k], u[4 + k], 0xEE);
        const __m512 low23 = _mm512_shuffle_f32x4(u[8 + k], u[12 + k], 0x44);
        const __m512 high23 = _mm512_shuffle_f32x4(u[8 + k], u[12 + k], 0xEE);
        r[0 + k] = _mm512_shuffle_f32x4(low01, low23, 0x88);
        r[4 + k] = _mm512_shuffle_f32x4(low01, low23, 0xDD);
        r[8 + k] = _mm512_shuffle_f32x4(high01, high23, 0x88);
        r[12 + k] = _mm512_shuffle_f32x4(high01, high23, 0xDD);
    }
}

// The float kernels at each width: the shape in ParakeetAttentionPanels.inc, compiled for that
// width over a `Vector` of its lanes.

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f")
#endif
namespace wide512 {
// Six rows by sixty-four columns: twenty-four accumulators, four loads of b and a broadcast in
// 32 registers.
struct Vector : simd::Lanes512 {
    static constexpr int panelVectors = 4;
    static Mask panelMask(int col0, int width, int v) {
        const int remaining = std::clamp(width - (col0 + lanes * v), 0, lanes);
        return static_cast<Mask>((1u << remaining) - 1u);
    }
    // Sixteen rows by sixteen columns, through transposeRegisters512.
    static void transposeTile(const float* src, std::size_t lds, float* dst, std::size_t ldd) {
        __m512 r[16];
#pragma GCC unroll 16
        for (int i = 0; i < 16; ++i) r[i] = _mm512_loadu_ps(src + i * lds);
        transposeRegisters512(r);
#pragma GCC unroll 16
        for (int i = 0; i < 16; ++i) _mm512_storeu_ps(dst + i * ldd, r[i]);
    }
};
#include "Inference/Parakeet/ParakeetAttentionPanels.inc"
}  // namespace wide512
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma")
#endif
namespace wide256 {
// Six rows by sixteen columns: twelve accumulators, two loads of b and a broadcast in 16
// registers.
struct Vector : simd::Lanes256 {
    static constexpr int panelVectors = 2;
    static Mask panelMask(int col0, int width, int v) { return firstLanes(width - col0 - lanes * v); }
    // Eight rows by eight columns in registers: pairs of rows interleaved, then groups of
    // four, then the 128-bit halves exchanged.
    static void transposeTile(const float* src, std::size_t lds, float* dst, std::size_t ldd) {
        __m256 r[8], t[8], u[8];
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(src + i * lds);
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i) {
            t[2 * i] = _mm256_unpacklo_ps(r[2 * i], r[2 * i + 1]);
            t[2 * i + 1] = _mm256_unpackhi_ps(r[2 * i], r[2 * i + 1]);
        }
#pragma GCC unroll 2
        for (int i = 0; i < 2; ++i) {
            u[4 * i] = _mm256_shuffle_ps(t[4 * i], t[4 * i + 2], _MM_SHUFFLE(1, 0, 1, 0));
            u[4 * i + 1] = _mm256_shuffle_ps(t[4 * i], t[4 * i + 2], _MM_SHUFFLE(3, 2, 3, 2));
            u[4 * i + 2] = _mm256_shuffle_ps(t[4 * i + 1], t[4 * i + 3], _MM_SHUFFLE(1, 0, 1, 0));
            u[4 * i + 3] = _mm256_shuffle_ps(t[4 * i + 1], t[4 * i + 3], _MM_SHUFFLE(3, 2, 3, 2));
        }
        // u[4i + k] holds columns k (low half) and 4 + k (high half) of rows 4i..4i+3.
#pragma GCC unroll 4
        for (int k = 0; k < 4; ++k) {
            _mm256_storeu_ps(dst + k * ldd, _mm256_permute2f128_ps(u[k], u[4 + k], 0x20));
            _mm256_storeu_ps(dst + (4 + k) * ldd, _mm256_permute2f128_ps(u[k], u[4 + k], 0x31));
        }
    }
};
#include "Inference/Parakeet/ParakeetAttentionPanels.inc"
}  // namespace wide256
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

// A float rounded to the nearest bf16, ties to even, as the conversion instructions round
// finite values.
std::uint32_t bf16Bits(float value) {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    return (bits + 0x7fffu + ((bits >> 16) & 1u)) >> 16;
}

// The bf16 pair form of the panel tile: the same six rows by sixty-four columns of float sums,
// each step one pair of terms, so half the steps of the float tile for the same sums.
template <int Rows, bool Whole>
__attribute__((target("avx512f,avx512bf16"))) void pairTile512(const std::uint32_t* a, std::size_t lda, int pairs,
                                                               const std::uint32_t* b, std::size_t ldb, int col0,
                                                               int width, float* c, std::size_t ldc) {
    __mmask16 mask[4];
    wide512::panelMasks(col0, width, mask);
    __m512 acc[Rows][4];
#pragma GCC unroll 8
    for (int r = 0; r < Rows; ++r)
#pragma GCC unroll 4
        for (int v = 0; v < 4; ++v) acc[r][v] = _mm512_setzero_ps();
    for (int k = 0; k < pairs; ++k) {
        const std::uint32_t* bk = b + k * ldb + col0;
        __m512bh bv[4];
#pragma GCC unroll 4
        for (int v = 0; v < 4; ++v)
            bv[v] = (__m512bh)(Whole ? _mm512_loadu_si512(bk + 16 * v)
                                     : _mm512_maskz_loadu_epi32(mask[v], bk + 16 * v));
#pragma GCC unroll 8
        for (int r = 0; r < Rows; ++r) {
            const __m512bh x = (__m512bh)_mm512_set1_epi32(static_cast<int>(a[r * lda + k]));
#pragma GCC unroll 4
            for (int v = 0; v < 4; ++v) acc[r][v] = _mm512_dpbf16_ps(acc[r][v], x, bv[v]);
        }
    }
    wide512::storePanel<Rows, Whole>(acc, mask, c, ldc, col0);
}

template <bool Whole>
__attribute__((target("avx512f,avx512bf16"))) void pairRows512(const std::uint32_t* a, std::size_t lda, int rows,
                                                               int pairs, const std::uint32_t* b, std::size_t ldb,
                                                               int col0, int width, float* c, std::size_t ldc) {
    for (int i = 0; i < rows; i += 6) {
        const std::uint32_t* ai = a + i * lda;
        float* ci = c + i * ldc;
        switch (std::min(6, rows - i)) {
        case 6: pairTile512<6, Whole>(ai, lda, pairs, b, ldb, col0, width, ci, ldc); break;
        case 5: pairTile512<5, Whole>(ai, lda, pairs, b, ldb, col0, width, ci, ldc); break;
        case 4: pairTile512<4, Whole>(ai, lda, pairs, b, ldb, col0, width, ci, ldc); break;
        case 3: pairTile512<3, Whole>(ai, lda, pairs, b, ldb, col0, width, ci, ldc); break;
        case 2: pairTile512<2, Whole>(ai, lda, pairs, b, ldb, col0, width, ci, ldc); break;
        default: pairTile512<1, Whole>(ai, lda, pairs, b, ldb, col0, width, ci, ldc); break;
        }
    }
}

// Over all columns, 64 at a time and outermost, as the float products.
__attribute__((target("avx512f,avx512bf16"))) void pairProduct512(const std::uint32_t* a, std::size_t lda, int rows,
                                                                  int pairs, const std::uint32_t* b,
                                                                  std::size_t ldb, int cols, float* c,
                                                                  std::size_t ldc) {
    for (int j0 = 0; j0 < cols; j0 += 64) {
        if (j0 + 64 <= cols)
            pairRows512<true>(a, lda, rows, pairs, b, ldb, j0, cols, c, ldc);
        else
            pairRows512<false>(a, lda, rows, pairs, b, ldb, j0, cols, c, ldc);
    }
}

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512bw,avx512bf16,amx-tile,amx-bf16"))), \
                             apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512bf16,amx-tile,amx-bf16")
#endif
namespace tiles {
// The pair product on tiles. The pair layouts are already the tile product's operands: a row
// of a's pairs is a row of the first, and a row of b (pairs of two terms for every column) a
// row of the second. Each step takes sixteen pairs: sums of two row blocks by two column
// blocks of sixteen in tmm0–tmm3, a's rows in tmm4 and tmm5, b's in tmm6 and tmm7. GCC's tile
// intrinsics paste the register number into the instruction's text, so the numbers are
// literals.
constexpr int block = 16;
constexpr int stepPairs = 16;

// Row blocks of `rows` rows, the first column block `first` columns wide and the second
// `second` (0 when there is none). Loading a configuration clears every tile.
class Configuration {
public:
    void use(int rows, int first, int second) {
        if (rows == rows_ && first == first_ && second == second_) return;
        rows_ = rows, first_ = first, second_ = second;
        TileConfig config;
        for (int t = 0; t < 4; ++t) {
            const int columns = t % 2 == 0 ? first : second;
            if (columns == 0) continue;
            config.rows[t] = static_cast<std::uint8_t>(rows);
            config.bytesPerRow[t] = static_cast<std::uint16_t>(4 * columns);
        }
        for (int t = 4; t < 6; ++t) {
            config.rows[t] = static_cast<std::uint8_t>(rows);
            config.bytesPerRow[t] = 4 * stepPairs;
        }
        for (int t = 6; t < 8; ++t) {
            const int columns = t == 6 ? first : second;
            if (columns == 0) continue;
            config.rows[t] = stepPairs;
            config.bytesPerRow[t] = static_cast<std::uint16_t>(4 * columns);
        }
        loadTileConfig(config);
    }

private:
    int rows_ = 0, first_ = 0, second_ = 0;
};

template <int RowBlocks, int ColumnBlocks>
inline void step(const std::uint32_t* a, std::size_t lda, const std::uint32_t* b, std::size_t ldb) {
    _tile_loadd(4, a, 4 * lda);
    if constexpr (RowBlocks == 2) _tile_loadd(5, a + block * lda, 4 * lda);
    _tile_loadd(6, b, 4 * ldb);
    if constexpr (ColumnBlocks == 2) _tile_loadd(7, b + block, 4 * ldb);
    _tile_dpbf16ps(0, 4, 6);
    if constexpr (ColumnBlocks == 2) _tile_dpbf16ps(1, 4, 7);
    if constexpr (RowBlocks == 2) _tile_dpbf16ps(2, 5, 6);
    if constexpr (RowBlocks == 2 && ColumnBlocks == 2) _tile_dpbf16ps(3, 5, 7);
}

// The pairs past the last whole step, zero-padded to a step: a's for up to two row blocks,
// b's for up to two column blocks.
struct Tail {
    alignas(64) std::uint32_t a[2 * block * stepPairs];
    alignas(64) std::uint32_t b[stepPairs * 2 * block];
};

// `rows` rows of a (up to two blocks) against the columns the configuration holds.
template <int RowBlocks, int ColumnBlocks>
void product(const std::uint32_t* a, std::size_t lda, int rows, int pairs, const std::uint32_t* b, std::size_t ldb,
             Tail& tail, float* c, std::size_t ldc) {
    _tile_zero(0);
    if constexpr (ColumnBlocks == 2) _tile_zero(1);
    if constexpr (RowBlocks == 2) _tile_zero(2);
    if constexpr (RowBlocks == 2 && ColumnBlocks == 2) _tile_zero(3);
    const int steps = pairs / stepPairs, left = pairs % stepPairs;
    for (int s = 0; s < steps; ++s)
        step<RowBlocks, ColumnBlocks>(a + s * stepPairs, lda, b + static_cast<std::size_t>(s) * stepPairs * ldb,
                                      ldb);
    if (left > 0) {
        const int k0 = steps * stepPairs;
        for (int r = 0; r < rows; ++r) {
            std::uint32_t* to = tail.a + r * stepPairs;
            std::copy(a + r * lda + k0, a + r * lda + pairs, to);
            std::fill(to + left, to + stepPairs, 0u);
        }
        // The tile loads name only their addresses, so the copies must be in memory first.
        __asm__ volatile("" ::: "memory");
        step<RowBlocks, ColumnBlocks>(tail.a, stepPairs, tail.b, 2 * block);
    }
    _tile_stored(0, c, 4 * ldc);
    if constexpr (ColumnBlocks == 2) _tile_stored(1, c + block, 4 * ldc);
    if constexpr (RowBlocks == 2) _tile_stored(2, c + block * ldc, 4 * ldc);
    if constexpr (RowBlocks == 2 && ColumnBlocks == 2) _tile_stored(3, c + block * ldc + block, 4 * ldc);
}

void pairProduct(const std::uint32_t* a, std::size_t lda, int rows, int pairs, const std::uint32_t* b,
                 std::size_t ldb, int cols, float* c, std::size_t ldc) {
    Configuration configuration;
    Tail tail;
    const int k0 = pairs / stepPairs * stepPairs;
    for (int j0 = 0; j0 < cols; j0 += 2 * block) {
        const int first = std::min(block, cols - j0), second = std::clamp(cols - j0 - block, 0, block);
        if (k0 < pairs) {
            std::fill(tail.b, tail.b + sizeof tail.b / sizeof *tail.b, 0u);
            for (int k = k0; k < pairs; ++k)
                std::copy(b + k * ldb + j0, b + k * ldb + j0 + first + second, tail.b + (k - k0) * 2 * block);
        }
        const std::uint32_t* bj = b + j0;
        float* cj = c + j0;
        int i0 = 0;
        for (; i0 + 2 * block <= rows; i0 += 2 * block) {
            configuration.use(block, first, second);
            if (second > 0)
                product<2, 2>(a + i0 * lda, lda, 2 * block, pairs, bj, ldb, tail, cj + i0 * ldc, ldc);
            else
                product<2, 1>(a + i0 * lda, lda, 2 * block, pairs, bj, ldb, tail, cj + i0 * ldc, ldc);
        }
        for (; i0 < rows; i0 += block) {
            // Tiles of fewer rows at the end, so that no load reads past the last row.
            const int count = std::min(block, rows - i0);
            configuration.use(count, first, second);
            if (second > 0)
                product<1, 2>(a + i0 * lda, lda, count, pairs, bj, ldb, tail, cj + i0 * ldc, ldc);
            else
                product<1, 1>(a + i0 * lda, lda, count, pairs, bj, ldb, tail, cj + i0 * ldc, ldc);
        }
    }
    // A thread that holds no tile state saves and restores 8 KB less at every switch.
    _tile_release();
}

}  // namespace tiles
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

__attribute__((target("avx512f,avx512bw,avx512bf16"))) void packPairs512(const float* from, int count,
                                                                         std::uint32_t* to) {
    int i = 0;
    // Thirty-two values become sixteen pairs in one conversion, which writes its second
    // operand's values first: the terms stay in order, two to each 32-bit lane.
    for (; i + 32 <= count; i += 32) {
        const __m512 lo = _mm512_loadu_ps(from + i), hi = _mm512_loadu_ps(from + i + 16);
        _mm512_storeu_si512(to + i / 2, (__m512i)_mm512_cvtne2ps_pbh(hi, lo));
    }
    for (; i < count; i += 2) to[i / 2] = bf16Bits(from[i]) | (i + 1 < count ? bf16Bits(from[i + 1]) << 16 : 0u);
}

__attribute__((target("avx512f,avx512bw,avx512bf16"))) void interleavePairs512(const float* first,
                                                                               const float* second, int count,
                                                                               std::uint32_t* to) {
    for (int c = 0; c < count; c += 16) {
        const __mmask16 mask = simd::Lanes512::firstLanes(count - c);
        const __m512i e = _mm512_cvtepu16_epi32(
            (__m256i)_mm512_cvtneps_pbh(_mm512_maskz_loadu_ps(mask, first + c)));
        const __m512i o = second ? _mm512_cvtepu16_epi32(
                                       (__m256i)_mm512_cvtneps_pbh(_mm512_maskz_loadu_ps(mask, second + c)))
                                 : _mm512_setzero_si512();
        _mm512_mask_storeu_epi32(to + c, mask, _mm512_or_si512(e, _mm512_slli_epi32(o, 16)));
    }
}

// Sixteen rows at a time: each row's band loaded into two registers (the second source's row
// added or taken away), turned into sixteen pairs by one conversion, which puts its second
// operand's values first, so that the terms stay in order; then the tile of pairs transposed
// in registers. Past `pairs` the band reads nothing, and past `rows` it writes nothing.
__attribute__((target("avx512f,avx512bw,avx512bf16"))) void transposeToPairs512(const float* a, const float* b,
                                                                                std::ptrdiff_t stride, float sign,
                                                                                int rows, int pairs,
                                                                                std::uint32_t* dst,
                                                                                std::size_t ldd) {
    const __mmask16 low = simd::Lanes512::firstLanes(2 * pairs), high = simd::Lanes512::firstLanes(2 * pairs - 16);
    const __m512 signs = _mm512_set1_ps(sign);
    for (int r0 = 0; r0 < rows; r0 += 16) {
        const int count = std::min(16, rows - r0);
        __m512 tile[16];
#pragma GCC unroll 16
        for (int i = 0; i < 16; ++i) {
            if (i >= count) {
                tile[i] = _mm512_setzero_ps();
                continue;
            }
            const std::ptrdiff_t at = (r0 + i) * stride;
            __m512 first = _mm512_maskz_loadu_ps(low, a + at);
            __m512 second = high ? _mm512_maskz_loadu_ps(high, a + at + 16) : _mm512_setzero_ps();
            if (b) {
                first = _mm512_fmadd_ps(signs, _mm512_maskz_loadu_ps(low, b + at), first);
                if (high) second = _mm512_fmadd_ps(signs, _mm512_maskz_loadu_ps(high, b + at + 16), second);
            }
            tile[i] = _mm512_castsi512_ps((__m512i)_mm512_cvtne2ps_pbh(second, first));
        }
        transposeRegisters512(tile);
        const __mmask16 written = simd::Lanes512::firstLanes(count);
        for (int k = 0; k < pairs; ++k)
            _mm512_mask_storeu_ps(reinterpret_cast<float*>(dst + k * ldd + r0), written, tile[k]);
    }
}

}  // namespace

void multiplyTransposed(InstructionSet set, const float* a, std::size_t lda, int rows, const float* bt,
                        std::size_t ldb, int depth, int cols, float* scores, std::size_t lds) {
    if (vectorBits(set) == 512)
        wide512::multiplyTransposed(a, lda, rows, bt, ldb, depth, cols, scores, lds);
    else if (vectorBits(set) == 256)
        wide256::multiplyTransposed(a, lda, rows, bt, ldb, depth, cols, scores, lds);
    else
        multiplyTransposedScalar(a, lda, rows, bt, ldb, depth, cols, scores, lds);
}

void accumulateValues(InstructionSet set, const float* p, std::size_t ldp, int rows, int cols, const float* v,
                      std::size_t ldv, int width, float* out, std::size_t ldo) {
    if (vectorBits(set) == 512)
        wide512::accumulateValues(p, ldp, rows, cols, v, ldv, width, out, ldo);
    else if (vectorBits(set) == 256)
        wide256::accumulateValues(p, ldp, rows, cols, v, ldv, width, out, ldo);
    else
        accumulateValuesScalar(p, ldp, rows, cols, v, ldv, width, out, ldo);
}

void transpose(InstructionSet set, const float* src, std::size_t lds, int rows, int cols, float* dst,
               std::size_t ldd) {
    if (vectorBits(set) == 512)
        wide512::transpose(src, lds, rows, cols, dst, ldd);
    else if (vectorBits(set) == 256)
        wide256::transpose(src, lds, rows, cols, dst, ldd);
    else
        transposeScalar(src, lds, rows, cols, dst, ldd);
}

void softmax(InstructionSet set, float* scores, const float* shifted, int cols, float scale) {
    if (vectorBits(set) == 512)
        wide512::softmax(scores, shifted, cols, scale);
    else if (vectorBits(set) == 256)
        wide256::softmax(scores, shifted, cols, scale);
    else
        softmaxScalar(scores, shifted, cols, scale);
}

bool supportsPairs() {
    static const bool present = [] {
        const auto& cpu = CpuFeatures::detected();
        return cpu.avx512f && cpu.avx512bw && cpu.avx512bf16;
    }();
    return present;
}

bool supports(PairPath path) {
    return supportsPairs() && (path == PairPath::vectors || CpuFeatures::detected().amxBf16);
}

PairPath bestPairPath() {
    static const PairPath best = supports(PairPath::tiles) ? PairPath::tiles : PairPath::vectors;
    return best;
}

const char* name(PairPath path) { return path == PairPath::tiles ? "amx-bf16" : "avx512-bf16"; }

void packPairs(const float* from, int count, std::uint32_t* to) { packPairs512(from, count, to); }

void interleavePairs(const float* first, const float* second, int count, std::uint32_t* to) {
    interleavePairs512(first, second, count, to);
}

void multiplyTransposedPairs(PairPath path, const std::uint32_t* a, std::size_t lda, int rows,
                             const std::uint32_t* bt, std::size_t ldb, int pairs, int cols, float* scores,
                             std::size_t lds) {
    if (rows <= 0 || cols <= 0) return;
    if (path == PairPath::tiles)
        tiles::pairProduct(a, lda, rows, pairs, bt, ldb, cols, scores, lds);
    else
        pairProduct512(a, lda, rows, pairs, bt, ldb, cols, scores, lds);
}

void accumulateValuesPairs(PairPath path, const std::uint32_t* p, std::size_t ldp, int rows, int pairs,
                           const std::uint32_t* v, std::size_t ldv, int width, float* out, std::size_t ldo) {
    // The same product as the scores': rows of pairs against rows of pairs for every column.
    multiplyTransposedPairs(path, p, ldp, rows, v, ldv, pairs, width, out, ldo);
}

void multiplyTransposedPairs(const std::uint32_t* a, std::size_t lda, int rows, const std::uint32_t* bt,
                             std::size_t ldb, int pairs, int cols, float* scores, std::size_t lds) {
    multiplyTransposedPairs(bestPairPath(), a, lda, rows, bt, ldb, pairs, cols, scores, lds);
}

void accumulateValuesPairs(const std::uint32_t* p, std::size_t ldp, int rows, int pairs, const std::uint32_t* v,
                           std::size_t ldv, int width, float* out, std::size_t ldo) {
    accumulateValuesPairs(bestPairPath(), p, ldp, rows, pairs, v, ldv, width, out, ldo);
}

void transposeToPairs(const float* a, const float* b, std::ptrdiff_t stride, float sign, int rows, int pairs,
                      std::uint32_t* dst, std::size_t ldd) {
    transposeToPairs512(a, b, stride, sign, rows, pairs, dst, ldd);
}

}  // namespace murmurline::ParakeetAttentionKernels
