#include "Inference/Parakeet/ParakeetAttentionKernels.h"

#include "Inference/Parakeet/ParakeetVectorMath.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "Inference/Core/CpuFeatures.h"
#include "Inference/Core/TileConfig.h"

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

template <bool Whole>
__attribute__((target("avx512f"))) inline __m512 panelLoad512(const float* from, __mmask16 mask) {
    if constexpr (Whole) return _mm512_loadu_ps(from);
    else return _mm512_maskz_loadu_ps(mask, from);
}

// The lanes of a 64-column panel at col0 that lie before `width`, one mask per vector.
__attribute__((target("avx512f"), always_inline)) inline void panelMasks(int col0, int width,
                                                                          __mmask16 (&mask)[4]) {
#pragma GCC unroll 4
    for (int v = 0; v < 4; ++v) {
        const int remaining = std::clamp(width - (col0 + 16 * v), 0, 16);
        mask[v] = static_cast<__mmask16>((1u << remaining) - 1u);
    }
}

// Stores a panel tile's sums: whole panels without masks.
template <int Rows, bool Whole>
__attribute__((target("avx512f"), always_inline)) inline void storePanel(const __m512 (&acc)[Rows][4],
                                                                          const __mmask16 (&mask)[4], float* c,
                                                                          std::size_t ldc, int col0) {
#pragma GCC unroll 8
    for (int r = 0; r < Rows; ++r)
#pragma GCC unroll 4
        for (int v = 0; v < 4; ++v) {
            float* to = c + r * ldc + col0 + 16 * v;
            if constexpr (Whole) _mm512_storeu_ps(to, acc[r][v]);
            else _mm512_mask_storeu_ps(to, mask[v], acc[r][v]);
        }
}

// c[r][col0, col0 + 64) (columns from `width` on masked off), plus what c holds when
// `accumulate`, += Σ_{k in [k0, k1)} a[r][k] · b[k][col] for up to six rows: twenty-four
// accumulators, four loads of b per step shared by all the rows, so b, which comes from the
// second-level cache, is read once per six rows. The scores (b the transposed keys or
// positions) and the weighted values (b the values) are both this product. `Whole` panels,
// all but the last of a row, take plain loads and stores: with four masks live beside the
// accumulators the compiler reloads them from the stack on every step, which costs a tenth
// of the scores' time and a fifth of the values'.
template <int Rows, bool Whole>
__attribute__((target("avx512f"))) void panelTile512(const float* a, std::size_t lda, int k0, int k1, const float* b,
                                                     std::size_t ldb, int col0, int width, bool accumulate, float* c,
                                                     std::size_t ldc) {
    __mmask16 mask[4];
    panelMasks(col0, width, mask);
    __m512 acc[Rows][4];
#pragma GCC unroll 8
    for (int r = 0; r < Rows; ++r)
#pragma GCC unroll 4
        for (int v = 0; v < 4; ++v)
            acc[r][v] = accumulate ? panelLoad512<Whole>(c + r * ldc + col0 + 16 * v, mask[v]) : _mm512_setzero_ps();
    for (int k = k0; k < k1; ++k) {
        const float* bk = b + k * ldb + col0;
        __m512 bv[4];
#pragma GCC unroll 4
        for (int v = 0; v < 4; ++v) bv[v] = panelLoad512<Whole>(bk + 16 * v, mask[v]);
#pragma GCC unroll 8
        for (int r = 0; r < Rows; ++r) {
            const __m512 x = _mm512_set1_ps(a[r * lda + k]);
#pragma GCC unroll 4
            for (int v = 0; v < 4; ++v) acc[r][v] = _mm512_fmadd_ps(x, bv[v], acc[r][v]);
        }
    }
    storePanel<Rows, Whole>(acc, mask, c, ldc, col0);
}

template <bool Whole>
__attribute__((target("avx512f"))) void panelRows512(const float* a, std::size_t lda, int rows, int k0, int k1,
                                                     const float* b, std::size_t ldb, int col0, int width,
                                                     bool accumulate, float* c, std::size_t ldc) {
    for (int i = 0; i < rows; i += 6) {
        const float* ai = a + i * lda;
        float* ci = c + i * ldc;
        switch (std::min(6, rows - i)) {
        case 6: panelTile512<6, Whole>(ai, lda, k0, k1, b, ldb, col0, width, accumulate, ci, ldc); break;
        case 5: panelTile512<5, Whole>(ai, lda, k0, k1, b, ldb, col0, width, accumulate, ci, ldc); break;
        case 4: panelTile512<4, Whole>(ai, lda, k0, k1, b, ldb, col0, width, accumulate, ci, ldc); break;
        case 3: panelTile512<3, Whole>(ai, lda, k0, k1, b, ldb, col0, width, accumulate, ci, ldc); break;
        case 2: panelTile512<2, Whole>(ai, lda, k0, k1, b, ldb, col0, width, accumulate, ci, ldc); break;
        default: panelTile512<1, Whole>(ai, lda, k0, k1, b, ldb, col0, width, accumulate, ci, ldc); break;
        }
    }
}

// The same over all `rows` rows, six at a time.
__attribute__((target("avx512f"))) void panel512(const float* a, std::size_t lda, int rows, int k0, int k1,
                                                 const float* b, std::size_t ldb, int col0, int width, bool accumulate,
                                                 float* c, std::size_t ldc) {
    if (col0 + 64 <= width) panelRows512<true>(a, lda, rows, k0, k1, b, ldb, col0, width, accumulate, c, ldc);
    else panelRows512<false>(a, lda, rows, k0, k1, b, ldb, col0, width, accumulate, c, ldc);
}

__attribute__((target("avx512f"))) void multiplyTransposed512(const float* a, std::size_t lda, int rows,
                                                              const float* bt, std::size_t ldb, int depth, int cols,
                                                              float* scores, std::size_t lds) {
    // Columns outermost: one 64-column panel of the transposed operand (32 kB at a depth of
    // 128) stays in the first-level cache for every row tile, so the whole operand is read
    // from further out once per call instead of once per six rows.
    for (int j0 = 0; j0 < cols; j0 += 64) panel512(a, lda, rows, 0, depth, bt, ldb, j0, cols, false, scores, lds);
}

__attribute__((target("avx512f"))) void accumulateValues512(const float* p, std::size_t ldp, int rows, int cols,
                                                            const float* v, std::size_t ldv, int width, float* out,
                                                            std::size_t ldo) {
    // All keys in one pass per 64 columns: with the values' columns in slices of their own,
    // a panel's rows are contiguous and stream from the second-level cache as fast as the
    // products use them, so cutting the keys into cache-sized runs only adds the reloads
    // of the sums between runs.
    for (int c0 = 0; c0 < width; c0 += 64) panel512(p, ldp, rows, 0, cols, v, ldv, c0, width, false, out, ldo);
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
    panelMasks(col0, width, mask);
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
            bv[v] = (__m512bh)(Whole ? _mm512_loadu_si512(bk + 16 * v) : _mm512_maskz_loadu_epi32(mask[v], bk + 16 * v));
#pragma GCC unroll 8
        for (int r = 0; r < Rows; ++r) {
            const __m512bh x = (__m512bh)_mm512_set1_epi32(static_cast<int>(a[r * lda + k]));
#pragma GCC unroll 4
            for (int v = 0; v < 4; ++v) acc[r][v] = _mm512_dpbf16_ps(acc[r][v], x, bv[v]);
        }
    }
    storePanel<Rows, Whole>(acc, mask, c, ldc, col0);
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
                                                                  int pairs, const std::uint32_t* b, std::size_t ldb,
                                                                  int cols, float* c, std::size_t ldc) {
    for (int j0 = 0; j0 < cols; j0 += 64) {
        if (j0 + 64 <= cols) pairRows512<true>(a, lda, rows, pairs, b, ldb, j0, cols, c, ldc);
        else pairRows512<false>(a, lda, rows, pairs, b, ldb, j0, cols, c, ldc);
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
        step<RowBlocks, ColumnBlocks>(a + s * stepPairs, lda, b + static_cast<std::size_t>(s) * stepPairs * ldb, ldb);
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

void pairProduct(const std::uint32_t* a, std::size_t lda, int rows, int pairs, const std::uint32_t* b, std::size_t ldb,
                 int cols, float* c, std::size_t ldc) {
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
            if (second > 0) product<2, 2>(a + i0 * lda, lda, 2 * block, pairs, bj, ldb, tail, cj + i0 * ldc, ldc);
            else product<2, 1>(a + i0 * lda, lda, 2 * block, pairs, bj, ldb, tail, cj + i0 * ldc, ldc);
        }
        for (; i0 < rows; i0 += block) {
            // Tiles of fewer rows at the end, so that no load reads past the last row.
            const int count = std::min(block, rows - i0);
            configuration.use(count, first, second);
            if (second > 0) product<1, 2>(a + i0 * lda, lda, count, pairs, bj, ldb, tail, cj + i0 * ldc, ldc);
            else product<1, 1>(a + i0 * lda, lda, count, pairs, bj, ldb, tail, cj + i0 * ldc, ldc);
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
    for (; i < count; i += 2)
        to[i / 2] = bf16Bits(from[i]) | (i + 1 < count ? bf16Bits(from[i + 1]) << 16 : 0u);
}

__attribute__((target("avx512f,avx512bw,avx512bf16"))) void interleavePairs512(const float* first, const float* second,
                                                                               int count, std::uint32_t* to) {
    for (int c = 0; c < count; c += 16) {
        const __mmask16 mask = ParakeetVectorMath::firstLanes(count - c);
        const __m512i e = _mm512_cvtepu16_epi32((__m256i)_mm512_cvtneps_pbh(_mm512_maskz_loadu_ps(mask, first + c)));
        const __m512i o = second ? _mm512_cvtepu16_epi32((__m256i)_mm512_cvtneps_pbh(_mm512_maskz_loadu_ps(mask, second + c)))
                                 : _mm512_setzero_si512();
        _mm512_mask_storeu_epi32(to + c, mask, _mm512_or_si512(e, _mm512_slli_epi32(o, 16)));
    }
}

template <bool Whole>
__attribute__((target("avx2,fma"))) inline __m256 panelLoad256(const float* from, __m256i mask) {
    if constexpr (Whole) return _mm256_loadu_ps(from);
    else return _mm256_maskload_ps(from, mask);
}

// The AVX2 form of the panel product: sixteen registers hold six rows by sixteen columns of
// accumulators, two loads of b per step and one broadcast. Whole panels, as above, without
// masks.
template <int Rows, bool Whole>
__attribute__((target("avx2,fma"))) void panelTile256(const float* a, std::size_t lda, int k0, int k1, const float* b,
                                                     std::size_t ldb, int col0, int width, bool accumulate, float* c,
                                                     std::size_t ldc) {
    using ParakeetVectorMath::firstLanes256;
    const __m256i mask[2] = {firstLanes256(width - col0), firstLanes256(width - col0 - 8)};
    __m256 acc[Rows][2];
#pragma GCC unroll 8
    for (int r = 0; r < Rows; ++r)
#pragma GCC unroll 2
        for (int v = 0; v < 2; ++v)
            acc[r][v] = accumulate ? panelLoad256<Whole>(c + r * ldc + col0 + 8 * v, mask[v]) : _mm256_setzero_ps();
    for (int k = k0; k < k1; ++k) {
        const float* bk = b + k * ldb + col0;
        __m256 bv[2];
#pragma GCC unroll 2
        for (int v = 0; v < 2; ++v) bv[v] = panelLoad256<Whole>(bk + 8 * v, mask[v]);
#pragma GCC unroll 8
        for (int r = 0; r < Rows; ++r) {
            const __m256 x = _mm256_broadcast_ss(a + r * lda + k);
#pragma GCC unroll 2
            for (int v = 0; v < 2; ++v) acc[r][v] = _mm256_fmadd_ps(x, bv[v], acc[r][v]);
        }
    }
#pragma GCC unroll 8
    for (int r = 0; r < Rows; ++r)
#pragma GCC unroll 2
        for (int v = 0; v < 2; ++v) {
            float* to = c + r * ldc + col0 + 8 * v;
            if constexpr (Whole) _mm256_storeu_ps(to, acc[r][v]);
            else _mm256_maskstore_ps(to, mask[v], acc[r][v]);
        }
}

template <bool Whole>
__attribute__((target("avx2,fma"))) void panelRows256(const float* a, std::size_t lda, int rows, int k0, int k1,
                                                     const float* b, std::size_t ldb, int col0, int width,
                                                     bool accumulate, float* c, std::size_t ldc) {
    for (int i = 0; i < rows; i += 6) {
        const float* ai = a + i * lda;
        float* ci = c + i * ldc;
        switch (std::min(6, rows - i)) {
        case 6: panelTile256<6, Whole>(ai, lda, k0, k1, b, ldb, col0, width, accumulate, ci, ldc); break;
        case 5: panelTile256<5, Whole>(ai, lda, k0, k1, b, ldb, col0, width, accumulate, ci, ldc); break;
        case 4: panelTile256<4, Whole>(ai, lda, k0, k1, b, ldb, col0, width, accumulate, ci, ldc); break;
        case 3: panelTile256<3, Whole>(ai, lda, k0, k1, b, ldb, col0, width, accumulate, ci, ldc); break;
        case 2: panelTile256<2, Whole>(ai, lda, k0, k1, b, ldb, col0, width, accumulate, ci, ldc); break;
        default: panelTile256<1, Whole>(ai, lda, k0, k1, b, ldb, col0, width, accumulate, ci, ldc); break;
        }
    }
}

__attribute__((target("avx2,fma"))) void panel256(const float* a, std::size_t lda, int rows, int k0, int k1,
                                                 const float* b, std::size_t ldb, int col0, int width, bool accumulate,
                                                 float* c, std::size_t ldc) {
    if (col0 + 16 <= width) panelRows256<true>(a, lda, rows, k0, k1, b, ldb, col0, width, accumulate, c, ldc);
    else panelRows256<false>(a, lda, rows, k0, k1, b, ldb, col0, width, accumulate, c, ldc);
}

__attribute__((target("avx2,fma"))) void multiplyTransposed256(const float* a, std::size_t lda, int rows,
                                                              const float* bt, std::size_t ldb, int depth, int cols,
                                                              float* scores, std::size_t lds) {
    for (int j0 = 0; j0 < cols; j0 += 16) panel256(a, lda, rows, 0, depth, bt, ldb, j0, cols, false, scores, lds);
}

__attribute__((target("avx2,fma"))) void accumulateValues256(const float* p, std::size_t ldp, int rows, int cols,
                                                            const float* v, std::size_t ldv, int width, float* out,
                                                            std::size_t ldo) {
    for (int c0 = 0; c0 < width; c0 += 16) panel256(p, ldp, rows, 0, cols, v, ldv, c0, width, false, out, ldo);
}

// softmax512 eight lanes at a time; masked-off lanes load as zero, so the largest value and
// the total take only the lanes in the row.
__attribute__((target("avx2,fma"))) void softmax256(float* s, const float* shifted, int cols, float scale) {
    using namespace ParakeetVectorMath;
    const __m256 factor = _mm256_set1_ps(scale);
    __m256 largest = _mm256_set1_ps(-INFINITY);
    for (int j = 0; j < cols; j += 8) {
        const __m256i mask = firstLanes256(cols - j);
        const __m256 v = _mm256_mul_ps(_mm256_add_ps(_mm256_maskload_ps(s + j, mask), _mm256_maskload_ps(shifted + j, mask)), factor);
        _mm256_maskstore_ps(s + j, mask, v);
        largest = _mm256_blendv_ps(largest, _mm256_max_ps(largest, v), _mm256_castsi256_ps(mask));
    }
    const __m256 top = _mm256_set1_ps(reduceMax256(largest));
    __m256 total = _mm256_setzero_ps();
    for (int j = 0; j < cols; j += 8) {
        const __m256i mask = firstLanes256(cols - j);
        const __m256 e = _mm256_and_ps(exp256(_mm256_sub_ps(_mm256_maskload_ps(s + j, mask), top)), _mm256_castsi256_ps(mask));
        _mm256_maskstore_ps(s + j, mask, e);
        total = _mm256_add_ps(total, e);
    }
    const __m256 inverse = _mm256_set1_ps(1.0f / reduceAdd256(total));
    for (int j = 0; j < cols; j += 8) {
        const __m256i mask = firstLanes256(cols - j);
        _mm256_maskstore_ps(s + j, mask, _mm256_mul_ps(_mm256_maskload_ps(s + j, mask), inverse));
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
        const __m512 low01 = _mm512_shuffle_f32x4(u[k], u[4 + k], 0x44), high01 = _mm512_shuffle_f32x4(u[k], u[4 + k], 0xEE);
        const __m512 low23 = _mm512_shuffle_f32x4(u[8 + k], u[12 + k], 0x44);
        const __m512 high23 = _mm512_shuffle_f32x4(u[8 + k], u[12 + k], 0xEE);
        r[0 + k] = _mm512_shuffle_f32x4(low01, low23, 0x88);
        r[4 + k] = _mm512_shuffle_f32x4(low01, low23, 0xDD);
        r[8 + k] = _mm512_shuffle_f32x4(high01, high23, 0x88);
        r[12 + k] = _mm512_shuffle_f32x4(high01, high23, 0xDD);
    }
}

__attribute__((target("avx512f"))) void transposeTile512(const float* src, std::size_t lds, float* dst,
                                                         std::size_t ldd) {
    __m512 r[16];
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) r[i] = _mm512_loadu_ps(src + i * lds);
    transposeRegisters512(r);
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) _mm512_storeu_ps(dst + i * ldd, r[i]);
}

// Sixteen rows at a time: each row's band loaded into two registers (the second source's row
// added or taken away), turned into sixteen pairs by one conversion, which puts its second
// operand's values first, so that the terms stay in order; then the tile of pairs transposed
// in registers. Past `pairs` the band reads nothing, and past `rows` it writes nothing.
__attribute__((target("avx512f,avx512bw,avx512bf16"))) void transposeToPairs512(const float* a, const float* b,
                                                                                std::ptrdiff_t stride, float sign,
                                                                                int rows, int pairs, std::uint32_t* dst,
                                                                                std::size_t ldd) {
    using ParakeetVectorMath::firstLanes;
    const __mmask16 low = firstLanes(2 * pairs), high = firstLanes(2 * pairs - 16);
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
        const __mmask16 written = firstLanes(count);
        for (int k = 0; k < pairs; ++k)
            _mm512_mask_storeu_ps(reinterpret_cast<float*>(dst + k * ldd + r0), written, tile[k]);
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

// Eight rows by eight columns in registers: pairs of rows interleaved, then groups of four,
// then the 128-bit halves exchanged.
__attribute__((target("avx2,fma"))) void transposeTile256(const float* src, std::size_t lds, float* dst,
                                                         std::size_t ldd) {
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

__attribute__((target("avx2,fma"))) void transpose256(const float* src, std::size_t lds, int rows, int cols, float* dst,
                                                     std::size_t ldd) {
    const int fullRows = rows / 8 * 8, fullCols = cols / 8 * 8;
    for (int c = 0; c < fullCols; c += 8)
        for (int r = 0; r < fullRows; r += 8) transposeTile256(src + r * lds + c, lds, dst + c * ldd + r, ldd);
    if (fullRows < rows) transposeScalar(src + fullRows * lds, lds, rows - fullRows, cols, dst + fullRows, ldd);
    if (fullCols < cols)
        transposeScalar(src + fullCols, lds, fullRows, cols - fullCols, dst + fullCols * ldd, ldd);
}

}  // namespace

Path bestPath() {
    static const Path best = [] {
        const CpuFeatures& cpu = CpuFeatures::detected();
        if (cpu.avx512f && cpu.fma) return Path::avx512;
        if (cpu.avx2 && cpu.fma) return Path::avx2;
        return Path::portable;
    }();
    return best;
}

// Each path's processor class includes the ones below it.
bool supports(Path path) { return static_cast<int>(path) <= static_cast<int>(bestPath()); }

const char* name(Path path) {
    switch (path) {
    case Path::portable: return "portable";
    case Path::avx2: return "avx2";
    case Path::avx512: return "avx512";
    }
    return "unknown";
}

void multiplyTransposed(Path path, const float* a, std::size_t lda, int rows, const float* bt, std::size_t ldb,
                        int depth, int cols, float* scores, std::size_t lds) {
    if (path == Path::avx512) multiplyTransposed512(a, lda, rows, bt, ldb, depth, cols, scores, lds);
    else if (path == Path::avx2) multiplyTransposed256(a, lda, rows, bt, ldb, depth, cols, scores, lds);
    else multiplyTransposedScalar(a, lda, rows, bt, ldb, depth, cols, scores, lds);
}

void accumulateValues(Path path, const float* p, std::size_t ldp, int rows, int cols, const float* v, std::size_t ldv,
                      int width, float* out, std::size_t ldo) {
    if (path == Path::avx512) accumulateValues512(p, ldp, rows, cols, v, ldv, width, out, ldo);
    else if (path == Path::avx2) accumulateValues256(p, ldp, rows, cols, v, ldv, width, out, ldo);
    else accumulateValuesScalar(p, ldp, rows, cols, v, ldv, width, out, ldo);
}

void transpose(Path path, const float* src, std::size_t lds, int rows, int cols, float* dst, std::size_t ldd) {
    if (path == Path::avx512) transpose512(src, lds, rows, cols, dst, ldd);
    else if (path == Path::avx2) transpose256(src, lds, rows, cols, dst, ldd);
    else transposeScalar(src, lds, rows, cols, dst, ldd);
}

void softmax(Path path, float* scores, const float* shifted, int cols, float scale) {
    if (path == Path::avx512) softmax512(scores, shifted, cols, scale);
    else if (path == Path::avx2) softmax256(scores, shifted, cols, scale);
    else softmaxScalar(scores, shifted, cols, scale);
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

void multiplyTransposedPairs(PairPath path, const std::uint32_t* a, std::size_t lda, int rows, const std::uint32_t* bt,
                             std::size_t ldb, int pairs, int cols, float* scores, std::size_t lds) {
    if (rows <= 0 || cols <= 0) return;
    if (path == PairPath::tiles) tiles::pairProduct(a, lda, rows, pairs, bt, ldb, cols, scores, lds);
    else pairProduct512(a, lda, rows, pairs, bt, ldb, cols, scores, lds);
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
