#include "Inference/Parakeet/ParakeetInt8Kernels.h"

#include "Inference/Parakeet/ParakeetVectorMath.h"

#include "Inference/Core/SimdLanes256.h"
#include "Inference/Core/SimdLanes512.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "Inference/Core/TileConfig.h"

namespace murmurline::ParakeetInt8Kernels {

namespace {

constexpr int tileBytes = rowBlock * inputGroup;

// Finishes one row's raw integer sums for output channels [n0, n0 + count).
inline void store(const std::int32_t* raw, float xScale, const Weights& w, const float* bias, float* y, int n0,
                  int count, Epilogue epilogue, float scale) {
    for (int j = 0; j < count; ++j) {
        const int n = n0 + j;
        const std::int32_t corrected = raw[j] - 128 * w.sums[n];
        const float v = xScale * w.scales[n] * static_cast<float>(corrected) + (bias ? bias[n] : 0.0f);
        switch (epilogue) {
        case Epilogue::store: y[n] = v; break;
        case Epilogue::silu: y[n] = ParakeetVectorMath::silu(v); break;
        case Epilogue::accumulate: y[n] += scale * v; break;
        }
    }
}

void multiplyScalar(const std::uint8_t* q, const float* xScales, int rows, const Weights& w, const float* bias,
                    float* y, std::size_t ldy, int nBegin, int nEnd, Epilogue epilogue, float scale) {
    const int groups = paddedInputs(w.in) / inputGroup;
    const int inPadded = groups * inputGroup;
    std::int32_t raw[rowBlock];
    for (int r = 0; r < rows; ++r) {
        const std::uint8_t* x = q + static_cast<std::size_t>(r) * inPadded;
        for (int n0 = nBegin; n0 < nEnd; n0 += rowBlock) {
            std::fill(raw, raw + rowBlock, 0);
            const std::int8_t* tile = w.packed + static_cast<std::size_t>(n0 / rowBlock) * groups * tileBytes;
            for (int g = 0; g < groups; ++g, tile += tileBytes)
                for (int i = 0; i < rowBlock; ++i)
                    for (int j = 0; j < inputGroup; ++j)
                        raw[i] += static_cast<std::int32_t>(x[g * inputGroup + j]) * tile[i * inputGroup + j];
            store(raw, xScales[r], w, bias, y + r * ldy, n0, std::min(rowBlock, nEnd - n0), epilogue, scale);
        }
    }
}

// A buffer of this thread's for the activations in a kernel's own form, grown as needed.
std::uint8_t* scratch(std::size_t bytes) {
    thread_local std::vector<std::uint8_t> buffer;
    if (buffer.size() < bytes) buffer.resize(bytes);
    return buffer.data();
}

}  // namespace

// What the kernels of one width share: the float lanes, loading weights and sums, and the
// offset-128 correction, which applies only where the raw sums still carry it.
#define MURMURLINE_AVX2 __attribute__((target("avx2,fma")))
template <bool offsetActivations>
struct Lanes256 : simd::Lanes256 {
    using Sums = __m256i;
    MURMURLINE_AVX2 static Sums zeroSums() { return _mm256_setzero_si256(); }
    MURMURLINE_AVX2 static Sums loadSums(const std::int8_t* p) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    }
    MURMURLINE_AVX2 static Sums offsetOf(const std::int32_t* sums) {
        if constexpr (!offsetActivations)
            return zeroSums();
        else
            return _mm256_slli_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums)), 7);
    }
    MURMURLINE_AVX2 static Floats toFloats(Sums raw, Sums offset) {
        if constexpr (!offsetActivations)
            return _mm256_cvtepi32_ps(raw);
        else
            return _mm256_cvtepi32_ps(_mm256_sub_epi32(raw, offset));
    }
};
#undef MURMURLINE_AVX2

#define MURMURLINE_AVX512 __attribute__((target("avx512f,avx512bw,fma")))
template <bool offsetActivations>
struct Lanes512 : simd::Lanes512 {
    using Sums = __m512i;
    MURMURLINE_AVX512 static Sums zeroSums() { return _mm512_setzero_si512(); }
    MURMURLINE_AVX512 static Sums loadSums(const std::int8_t* p) { return _mm512_loadu_si512(p); }
    MURMURLINE_AVX512 static Sums offsetOf(const std::int32_t* sums) {
        if constexpr (!offsetActivations)
            return zeroSums();
        else
            return _mm512_slli_epi32(_mm512_loadu_si512(sums), 7);
    }
    MURMURLINE_AVX512 static Floats toFloats(Sums raw, Sums offset) {
        if constexpr (!offsetActivations)
            return _mm512_cvtepi32_ps(raw);
        else
            return _mm512_cvtepi32_ps(_mm512_sub_epi32(raw, offset));
    }
};
#undef MURMURLINE_AVX512

// One region per instruction set: the product's shape in ParakeetInt8Tiles.inc, compiled for
// that set over a `Vector` that says how it multiplies bytes.

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma")
#endif
namespace avx2 {
// No byte dot product without saturation: vpmaddubsw adds two unsigned × signed products in
// 16 bits, and two offset activations of 255 against weights of 127 would pass 32767. So the
// activations lose their offset and go in as magnitudes (at most 128), their signs moving onto
// the weights: every pair stays within 2 · 128 · 127 = 32512. Four rows by sixteen channels
// fill the sixteen registers.
struct Vector : Lanes256<false> {
    static constexpr int rows = 4, cols = 2;
    static constexpr bool offsetActivations = false;
    struct Activations {
        __m256i magnitude, sign;
    };
    // Each row as its magnitudes, then its signed values, made once per product rather than
    // once per step of channels.
    static const std::uint8_t* prepare(const std::uint8_t* q, int rows, std::size_t inPadded) {
        std::uint8_t* out = scratch(2 * static_cast<std::size_t>(rows) * inPadded);
        for (int r = 0; r < rows; ++r) {
            const std::uint8_t* in = q + r * inPadded;
            std::uint8_t* magnitudes = out + 2 * r * inPadded;
            std::uint8_t* signs = magnitudes + inPadded;
            std::size_t k = 0;
            for (; k + 32 <= inPadded; k += 32) {
                const __m256i centred = _mm256_xor_si256(
                    _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + k)), _mm256_set1_epi8(-128));
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(magnitudes + k), _mm256_abs_epi8(centred));
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(signs + k), centred);
            }
            for (; k < inPadded; ++k) {
                const int centred = static_cast<int>(in[k]) - 128;
                magnitudes[k] = static_cast<std::uint8_t>(centred < 0 ? -centred : centred);
                signs[k] = static_cast<std::uint8_t>(centred);
            }
        }
        return out;
    }
    static std::size_t rowBytes(std::size_t inPadded) { return 2 * inPadded; }
    static Activations broadcast(const std::uint8_t* at, std::size_t inPadded) {
        std::int32_t magnitude, sign;
        std::memcpy(&magnitude, at, 4);
        std::memcpy(&sign, at + inPadded, 4);
        return {_mm256_set1_epi32(magnitude), _mm256_set1_epi32(sign)};
    }
    static Sums dot(Sums acc, const Activations& a, Sums w) {
        const __m256i pairs = _mm256_maddubs_epi16(a.magnitude, _mm256_sign_epi8(w, a.sign));
        return _mm256_add_epi32(acc, _mm256_madd_epi16(pairs, _mm256_set1_epi16(1)));
    }
};
#include "Inference/Parakeet/ParakeetInt8Tiles.inc"
}  // namespace avx2
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma,avxvnni"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma,avxvnni")
#endif
namespace avxvnni {
// The VEX-encoded 256-bit byte dot product: the offset activations go in as they are. Six
// rows by sixteen channels: twelve accumulators, two weight vectors and a broadcast.
struct Vector : Lanes256<true> {
    static constexpr int rows = 6, cols = 2;
    static constexpr bool offsetActivations = true;
    using Activations = __m256i;
    static const std::uint8_t* prepare(const std::uint8_t* q, int, std::size_t) { return q; }
    static std::size_t rowBytes(std::size_t inPadded) { return inPadded; }
    static Activations broadcast(const std::uint8_t* at, std::size_t) {
        std::int32_t four;
        std::memcpy(&four, at, 4);
        return _mm256_set1_epi32(four);
    }
    static Sums dot(Sums acc, Activations a, Sums w) { return _mm256_dpbusd_avx_epi32(acc, a, w); }
};
#include "Inference/Parakeet/ParakeetInt8Tiles.inc"
}  // namespace avxvnni
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512bw,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,fma")
#endif
namespace avx512bw {
// The magnitude-and-sign form of the AVX2 kernel at 512 bits. AVX-512 has no vpsignb; the
// activations' sign bits become a byte mask under which the weights are negated (-w is safe:
// they never reach -128). Four rows by sixty-four channels.
struct Vector : Lanes512<false> {
    static constexpr int rows = 4, cols = 4;
    static constexpr bool offsetActivations = false;
    struct Activations {
        __m512i magnitude;
        __mmask64 negative;
    };
    // As for AVX2: magnitudes, then signed values, once per product.
    static const std::uint8_t* prepare(const std::uint8_t* q, int rows, std::size_t inPadded) {
        return avx2::Vector::prepare(q, rows, inPadded);
    }
    static std::size_t rowBytes(std::size_t inPadded) { return 2 * inPadded; }
    static Activations broadcast(const std::uint8_t* at, std::size_t inPadded) {
        std::int32_t magnitude, sign;
        std::memcpy(&magnitude, at, 4);
        std::memcpy(&sign, at + inPadded, 4);
        return {_mm512_set1_epi32(magnitude), _mm512_movepi8_mask(_mm512_set1_epi32(sign))};
    }
    static Sums dot(Sums acc, const Activations& a, Sums w) {
        const __m512i signedWeights = _mm512_mask_sub_epi8(w, a.negative, _mm512_setzero_si512(), w);
        const __m512i pairs = _mm512_maddubs_epi16(a.magnitude, signedWeights);
        return _mm512_add_epi32(acc, _mm512_madd_epi16(pairs, _mm512_set1_epi16(1)));
    }
};
#include "Inference/Parakeet/ParakeetInt8Tiles.inc"
}  // namespace avx512bw
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512bw,avx512vnni,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512vnni,fma")
#endif
namespace avx512vnni {
// Six rows by sixty-four channels: twenty-four accumulators, four weight vectors and one
// broadcast stay in registers, so each weight load feeds six products and each broadcast four.
struct Vector : Lanes512<true> {
    static constexpr int rows = 6, cols = 4;
    static constexpr bool offsetActivations = true;
    using Activations = __m512i;
    static const std::uint8_t* prepare(const std::uint8_t* q, int, std::size_t) { return q; }
    static std::size_t rowBytes(std::size_t inPadded) { return inPadded; }
    static Activations broadcast(const std::uint8_t* at, std::size_t) {
        std::int32_t four;
        std::memcpy(&four, at, 4);
        return _mm512_set1_epi32(four);
    }
    static Sums dot(Sums acc, Activations a, Sums w) { return _mm512_dpbusd_epi32(acc, a, w); }
};
#include "Inference/Parakeet/ParakeetInt8Tiles.inc"
}  // namespace avx512vnni
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512bw,avx512vnni,fma,amx-tile,amx-int8"))), \
                             apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512vnni,fma,amx-tile,amx-int8")
#endif
namespace amx {
// The tile product takes the offset activations as they are, and its second operand in
// exactly the packed form: one 64-byte row per group of four inputs, holding sixteen
// channels' four bytes each. Sixteen consecutive groups of a row block are one 1 KB tile.
// Each step multiplies two blocks of sixteen rows by two blocks of sixteen channels over 64
// inputs: sums in tmm0–tmm3, activations in tmm4 and tmm5, weights in tmm6 and tmm7.
// GCC's tile intrinsics paste the register number into the instruction's text, so the
// numbers are written out as literals.

constexpr int stepBytes = 64;
constexpr std::size_t weightTileBytes = static_cast<std::size_t>(rowBlock) * stepBytes;

// Sums and activations hold `rows` rows (sixteen but at the last rows of a product); weights
// always sixteen rows of 64 bytes. Loading a configuration clears every tile.
void configure(int rows) {
    TileConfig config;
    for (int t = 0; t < 8; ++t) {
        config.bytesPerRow[t] = stepBytes;
        config.rows[t] = static_cast<std::uint8_t>(t < 6 ? rows : rowBlock);
    }
    loadTileConfig(config);
}

// The inputs past the last whole step, in tiles of their own: `rows` activation rows and
// `channelBlocks` weight blocks, zero-padded to a full step so that the padding adds nothing.
struct Tail {
    alignas(64) std::uint8_t activations[2 * rowBlock * stepBytes];
    alignas(64) std::int8_t weights[2][weightTileBytes];
};

// One step of 64 inputs: b holds the first channel block's tile, ldb the distance to the next.
template <int RowBlocks, int ChannelBlocks>
inline void step(const std::uint8_t* a, std::size_t lda, const std::int8_t* b, std::size_t ldb) {
    _tile_loadd(4, a, lda);
    if constexpr (RowBlocks == 2) _tile_loadd(5, a + rowBlock * lda, lda);
    _tile_loadd(6, b, stepBytes);
    if constexpr (ChannelBlocks == 2) _tile_loadd(7, b + ldb, stepBytes);
    _tile_dpbusd(0, 4, 6);
    if constexpr (ChannelBlocks == 2) _tile_dpbusd(1, 4, 7);
    if constexpr (RowBlocks == 2) _tile_dpbusd(2, 5, 6);
    if constexpr (RowBlocks == 2 && ChannelBlocks == 2) _tile_dpbusd(3, 5, 7);
}

// The sums of one step of blocks, stored from the tiles, and where they go. They are finished
// a few rows at a time between the tile products of the next step of blocks: the tiles have
// no spare registers for a second set of sums, and a finish run on its own leaves the tiles
// idle for a quarter of the product or more.
struct Pending {
    alignas(64) std::int32_t raw[4][rowBlock * rowBlock];
    const float* xScales = nullptr;
    float* y = nullptr;
    int n0 = 0, channelBlocks = 0, rows = 0;
    // The next row of the next channel block to finish; all done when `block` reaches
    // channelBlocks.
    int block = 0, row = 0;
    // That block's channel scales and bias, loaded once for all of its rows.
    __m512 scales, bias;
    __mmask16 mask;
    int left() const { return (channelBlocks - block) * rows - row; }
};

// What every block of one product shares in its finish.
struct Finish {
    const Weights& w;
    const float* bias;
    std::size_t ldy;
    int nEnd;
    float scale;
};

// Loads the channel scales and bias of the pending block that is finished next.
inline void loadBlock(Pending& p, const Finish& f) {
    const int n = p.n0 + p.block * rowBlock;
    p.mask = simd::Lanes512::firstLanes(f.nEnd - n);
    p.scales = _mm512_maskz_loadu_ps(p.mask, f.w.scales + n);
    p.bias = f.bias ? _mm512_maskz_loadu_ps(p.mask, f.bias + n) : _mm512_setzero_ps();
}

// Finishes up to `units` rows of sixteen channels: both scales, the bias and the epilogue.
// The sums hold no offset, as the tiles start from it (OffsetTiles). Each vector instruction
// here slows the tile products it runs between, which is why the block's constants stay
// loaded and the offset is left to the tiles: three fewer per row cut a product by a sixth.
template <Epilogue E>
inline void finishRows(Pending& p, const Finish& f, int units) {
    // The counters and constants are copied out of `p` first: the stores through `out` could
    // alias them, and reloading them for every row costs as much as the row's arithmetic.
    int row = p.row, block = p.block;
    if (units <= 0 || block >= p.channelBlocks) return;
    const int rows = p.rows, blocks = p.channelBlocks;
    const float* xScales = p.xScales;
    float* out = p.y + row * f.ldy + p.n0 + block * rowBlock;
    const std::int32_t* sums = p.raw[(row / rowBlock) * blocks + block] + (row % rowBlock) * rowBlock;
    __m512 scales = p.scales, bias = p.bias;
    __mmask16 mask = p.mask;
    for (; units > 0; --units) {
        __m512 v = _mm512_fmadd_ps(_mm512_mul_ps(_mm512_set1_ps(xScales[row]), scales),
                                   _mm512_cvtepi32_ps(_mm512_load_si512(sums)), bias);
        if constexpr (E == Epilogue::silu) v = silu512(v);
        if constexpr (E == Epilogue::accumulate)
            v = _mm512_fmadd_ps(_mm512_set1_ps(f.scale), v, _mm512_maskz_loadu_ps(mask, out));
        _mm512_mask_storeu_ps(out, mask, v);
        out += f.ldy;
        sums += rowBlock;
        if (++row == rowBlock) sums = p.raw[blocks + block];
        if (row == rows) {
            row = 0;
            if (++block == blocks) break;
            p.block = block;
            loadBlock(p, f);
            scales = p.scales, bias = p.bias, mask = p.mask;
            out = p.y + p.n0 + block * rowBlock;
            sums = p.raw[block];
        }
    }
    p.row = row;
    p.block = block;
}

// The offset activations' extra sums, -128 Σ w[n][k] for each channel of a block, in every
// row: the tiles start from these instead of zero, so their sums come out corrected.
struct OffsetTiles {
    alignas(64) std::int32_t values[2][rowBlock * rowBlock];

    void fill(const Weights& w, int n0, int blocks) {
        for (int c = 0; c < blocks; ++c) {
            const __m512i offset = _mm512_mullo_epi32(_mm512_loadu_si512(w.sums + n0 + c * rowBlock),
                                                      _mm512_set1_epi32(-128));
            for (int r = 0; r < rowBlock; ++r) _mm512_store_si512(values[c] + r * rowBlock, offset);
        }
        // The tile loads name only their addresses, so the values must be in memory first.
        __asm__ volatile("" ::: "memory");
    }
};

// The weights of the next blocks of channels, pulled into the second-level cache a few lines a
// step while the tiles work on the current ones. The weights come from memory once per run
// of the encoder, and the first rows against a block would otherwise wait on every line.
struct Prefetch {
    const std::int8_t* next = nullptr;
    const std::int8_t* end = nullptr;
    int linesPerStep = 0;
    void step() {
        // On a copy, which the compiler need not store back after every line.
        const std::int8_t* line = next;
        for (int i = 0; i < linesPerStep && line < end; ++i, line += 64)
            _mm_prefetch(reinterpret_cast<const char*>(line), _MM_HINT_T1);
        next = line;
    }
};

template <int RowBlocks, int ChannelBlocks, Epilogue E>
void accumulate(const std::uint8_t* x, std::size_t ldx, const std::int8_t* w, std::size_t blockStride, int steps,
                int rows, int tailBytes, Tail& tail, const OffsetTiles& offsets, Pending& pending,
                const Finish& finish, Prefetch& prefetch) {
    constexpr std::size_t stride = rowBlock * sizeof(std::int32_t);
    _tile_loadd(0, offsets.values[0], stride);
    if constexpr (ChannelBlocks == 2) _tile_loadd(1, offsets.values[1], stride);
    if constexpr (RowBlocks == 2) _tile_loadd(2, offsets.values[0], stride);
    if constexpr (RowBlocks == 2 && ChannelBlocks == 2) _tile_loadd(3, offsets.values[1], stride);
    const int perStep = steps > 0 ? (pending.left() + steps - 1) / steps : 0;
    for (int s = 0; s < steps; ++s) {
        step<RowBlocks, ChannelBlocks>(x + s * stepBytes, ldx, w + s * weightTileBytes, blockStride);
        finishRows<E>(pending, finish, perStep);
        prefetch.step();
    }
    if (tailBytes != 0) {
        const std::size_t k = static_cast<std::size_t>(steps) * stepBytes;
        std::memset(tail.activations, 0, sizeof tail.activations);
        for (int r = 0; r < RowBlocks * rowBlock && r < rows; ++r)
            std::memcpy(tail.activations + r * stepBytes, x + r * ldx + k, tailBytes);
        for (int c = 0; c < ChannelBlocks; ++c) {
            const std::size_t bytes = static_cast<std::size_t>(tailBytes) / inputGroup * tileBytes;
            std::memcpy(tail.weights[c], w + c * blockStride + steps * weightTileBytes, bytes);
            std::memset(tail.weights[c] + bytes, 0, weightTileBytes - bytes);
        }
        // The tile loads name only their addresses, so the copies must be in memory first.
        __asm__ volatile("" ::: "memory");
        step<RowBlocks, ChannelBlocks>(tail.activations, stepBytes, tail.weights[0], weightTileBytes);
    }
    finishRows<E>(pending, finish, pending.left());
}

// Stores the sums of the tiles for their finish during the next step of blocks.
template <int RowBlocks, int ChannelBlocks>
void storeSums(Pending& pending, const Finish& finish, int rows, const float* xScales, float* y, int n0) {
    constexpr std::size_t stride = rowBlock * sizeof(std::int32_t);
    _tile_stored(0, pending.raw[0], stride);
    if constexpr (ChannelBlocks == 2) _tile_stored(1, pending.raw[1], stride);
    if constexpr (RowBlocks == 2) _tile_stored(2, pending.raw[ChannelBlocks], stride);
    if constexpr (RowBlocks == 2 && ChannelBlocks == 2) _tile_stored(3, pending.raw[3], stride);
    pending.xScales = xScales;
    pending.y = y;
    pending.n0 = n0;
    pending.channelBlocks = ChannelBlocks;
    pending.rows = std::min(RowBlocks * rowBlock, rows);
    pending.block = pending.row = 0;
    loadBlock(pending, finish);
}

// Every row of [x, x + rows) against one or two blocks of channels from n0: the blocks' weights
// stay in cache while the rows stream past them, and the next two blocks' are fetched. Rows
// up to `loadable` may be loaded, so that the last rows can fill a pair of blocks; their sums
// are never stored.
template <int ChannelBlocks, Epilogue E>
void rowsAgainstBlocks(const std::uint8_t* x, std::size_t ldx, int rows, int loadable, const float* xScales,
                       const Weights& w, float* y, std::size_t ldy, int n0, int steps, int tailBytes,
                       std::size_t blockStride, Tail& tail, Pending& pending, const Finish& finish) {
    const std::int8_t* weights = w.packed + static_cast<std::size_t>(n0 / rowBlock) * blockStride;
    // In blocks, so that no pointer is formed past the end of the matrix.
    const int lastBlock = paddedRows(w.out) / rowBlock,
              nextBlock = std::min(lastBlock, n0 / rowBlock + ChannelBlocks);
    Prefetch prefetch;
    prefetch.next = w.packed + static_cast<std::size_t>(nextBlock) * blockStride;
    prefetch.end = w.packed + static_cast<std::size_t>(std::min(lastBlock, nextBlock + 2)) * blockStride;
    // Spread over every step against these blocks.
    const int blockSteps = (rows + 2 * rowBlock - 1) / (2 * rowBlock) * std::max(1, steps);
    const std::size_t lines = static_cast<std::size_t>(prefetch.end - prefetch.next) / 64;
    prefetch.linesPerStep = static_cast<int>((lines + blockSteps - 1) / blockSteps);
    OffsetTiles offsets;
    offsets.fill(w, n0, ChannelBlocks);
    int r = 0;
    for (; r + 2 * rowBlock <= loadable && rows - r > rowBlock; r += 2 * rowBlock) {
        const int valid = std::min(2 * rowBlock, rows - r);
        accumulate<2, ChannelBlocks, E>(x + r * ldx, ldx, weights, blockStride, steps, valid, tailBytes, tail,
                                        offsets, pending, finish, prefetch);
        storeSums<2, ChannelBlocks>(pending, finish, valid, xScales + r, y + r * ldy, n0);
    }
    for (; r < rows; r += rowBlock) {
        const int valid = std::min(rowBlock, rows - r);
        accumulate<1, ChannelBlocks, E>(x + r * ldx, ldx, weights, blockStride, steps, valid, tailBytes, tail,
                                        offsets, pending, finish, prefetch);
        storeSums<1, ChannelBlocks>(pending, finish, valid, xScales + r, y + r * ldy, n0);
    }
}

// Rows that load as whole blocks of sixteen, or the ragged rest of fewer, against every channel.
template <Epilogue E>
void rowsAgainstChannels(const std::uint8_t* x, std::size_t ldx, int rows, int loadable, const float* xScales,
                         const Weights& w, float* y, std::size_t ldy, int nBegin, int nEnd, int steps,
                         int tailBytes, std::size_t blockStride, Tail& tail, Pending& pending,
                         const Finish& finish) {
    int n0 = nBegin;
    for (; n0 + rowBlock < nEnd; n0 += 2 * rowBlock)
        rowsAgainstBlocks<2, E>(x, ldx, rows, loadable, xScales, w, y, ldy, n0, steps, tailBytes, blockStride, tail,
                                pending, finish);
    if (n0 < nEnd)
        rowsAgainstBlocks<1, E>(x, ldx, rows, loadable, xScales, w, y, ldy, n0, steps, tailBytes, blockStride, tail,
                                pending, finish);
}

template <Epilogue E>
void multiplyWith(const std::uint8_t* q, const float* xScales, int rows, int readableRows, const Weights& w,
                  const float* bias, float* y, std::size_t ldy, int nBegin, int nEnd, float scale) {
    const std::size_t inPadded = static_cast<std::size_t>(paddedInputs(w.in));
    const int steps = static_cast<int>(inPadded / stepBytes);
    const int tailBytes = static_cast<int>(inPadded % stepBytes);
    const std::size_t blockStride = inPadded / inputGroup * tileBytes;
    const Finish finish{w, bias, ldy, nEnd, scale};
    Tail tail;
    Pending pending;
    // The rows that load as whole blocks: all of them when the buffer holds the padding.
    const int loadable = std::max(rows, readableRows);
    const int whole = std::min(loadable, (rows + rowBlock - 1) / rowBlock * rowBlock) / rowBlock * rowBlock;
    const int first = std::min(whole, rows);
    configure(rowBlock);
    if (whole > 0)
        rowsAgainstChannels<E>(q, inPadded, first, loadable, xScales, w, y, ldy, nBegin, nEnd, steps, tailBytes,
                               blockStride, tail, pending, finish);
    if (first < rows) {
        // Tiles of fewer rows, so that no load reads past the last row.
        configure(rows - first);
        rowsAgainstChannels<E>(q + first * inPadded, inPadded, rows - first, rows - first, xScales + first, w,
                               y + first * ldy, ldy, nBegin, nEnd, steps, tailBytes, blockStride, tail, pending,
                               finish);
    }
    finishRows<E>(pending, finish, pending.left());
    // A thread that holds no tile state saves and restores 8 KB less at every switch.
    _tile_release();
}

void multiply(const std::uint8_t* q, const float* xScales, int rows, int readableRows, const Weights& w,
              const float* bias, float* y, std::size_t ldy, int nBegin, int nEnd, Epilogue epilogue, float scale) {
    switch (epilogue) {
    case Epilogue::store:
        multiplyWith<Epilogue::store>(q, xScales, rows, readableRows, w, bias, y, ldy, nBegin, nEnd, scale);
        return;
    case Epilogue::silu:
        multiplyWith<Epilogue::silu>(q, xScales, rows, readableRows, w, bias, y, ldy, nBegin, nEnd, scale);
        return;
    case Epilogue::accumulate:
        multiplyWith<Epilogue::accumulate>(q, xScales, rows, readableRows, w, bias, y, ldy, nBegin, nEnd, scale);
        return;
    }
}

}  // namespace amx
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

void quantizeWeights(const float* w, int out, int in, std::int8_t* packed, float* scales, std::int32_t* sums) {
    const int outPadded = paddedRows(out), groups = paddedInputs(in) / inputGroup;
    std::memset(packed, 0, static_cast<std::size_t>(outPadded) * groups * inputGroup);
    std::fill(sums, sums + outPadded, 0);
    for (int n = 0; n < out; ++n) {
        const float* row = w + static_cast<std::size_t>(n) * in;
        float largest = 0.0f;
        for (int k = 0; k < in; ++k) largest = std::max(largest, std::fabs(row[k]));
        const float scale = largest > 0.0f ? largest / 127.0f : 1.0f;
        scales[n] = scale;
        for (int k = 0; k < in; ++k) {
            const int value = static_cast<int>(std::lrintf(row[k] / scale));
            const auto clamped = static_cast<std::int8_t>(std::clamp(value, -127, 127));
            packed[packedOffset(in, n, k)] = clamped;
            sums[n] += clamped;
        }
    }
}

namespace {

// The same arithmetic as the scalar loop, sixteen lanes at a time: the largest magnitude, one
// reciprocal, and round-to-nearest-even conversion, so both give identical bytes. Four running
// maxima, since one would wait on the last at every step; and 64 values at a time go to bytes
// by two saturating packs and one permutation into a single store, rather than by a narrowing
// store per sixteen (the two together took the loop from 21 to 9 µs for 126 rows of 1024).
__attribute__((target("avx512f,avx512bw"))) void quantizeActivations512(const float* x, int rows, int in,
                                                                        std::size_t ldx, std::uint8_t* q,
                                                                        float* scales) {
    const int inPadded = paddedInputs(in);
    // After the packs, lane l holds four values of each of the four vectors in turn: the
    // values 4g ... 4g + 3, with g = i · 4 + l, lie at place l · 4 + i, and `order` reads them
    // back in sequence.
    const __m512i order = _mm512_set_epi32(15, 11, 7, 3, 14, 10, 6, 2, 13, 9, 5, 1, 12, 8, 4, 0);
    const __m512i lowest = _mm512_set1_epi8(-127), offset = _mm512_set1_epi8(static_cast<char>(0x80));
    for (int r = 0; r < rows; ++r) {
        const float* row = x + r * ldx;
        __m512 largest[4] = {_mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps()};
        int k = 0;
        for (; k + 64 <= in; k += 64)
            for (int i = 0; i < 4; ++i)
                largest[i] = _mm512_max_ps(largest[i], _mm512_abs_ps(_mm512_loadu_ps(row + k + 16 * i)));
        for (; k < in; k += 16)
            largest[0] = _mm512_max_ps(
                largest[0], _mm512_abs_ps(_mm512_maskz_loadu_ps(simd::Lanes512::firstLanes(in - k), row + k)));
        const float top = _mm512_reduce_max_ps(
            _mm512_max_ps(_mm512_max_ps(largest[0], largest[1]), _mm512_max_ps(largest[2], largest[3])));
        const float scale = top > 0.0f ? top / 127.0f : 1.0f;
        scales[r] = scale;
        const __m512 inverse = _mm512_set1_ps(1.0f / scale);
        std::uint8_t* out = q + static_cast<std::size_t>(r) * inPadded;
        for (k = 0; k + 64 <= in; k += 64) {
            __m512i v[4];
            for (int i = 0; i < 4; ++i)
                v[i] = _mm512_cvtps_epi32(_mm512_mul_ps(_mm512_loadu_ps(row + k + 16 * i), inverse));
            // Saturation stands in for the upper clamp; the lower one is -127, not the -128 a
            // pack saturates to, so that a value past the range still takes the scalar loop's byte.
            const __m512i bytes = _mm512_permutexvar_epi32(
                order, _mm512_packs_epi16(_mm512_packs_epi32(v[0], v[1]), _mm512_packs_epi32(v[2], v[3])));
            _mm512_storeu_si512(out + k, _mm512_xor_si512(_mm512_max_epi8(bytes, lowest), offset));
        }
        for (; k < inPadded; k += 16) {
            const __mmask16 mask = simd::Lanes512::firstLanes(inPadded - k);
            // Padding lanes read as zero and become the offset itself.
            __m512i v = _mm512_cvtps_epi32(
                _mm512_mul_ps(_mm512_maskz_loadu_ps(simd::Lanes512::firstLanes(in - k), row + k), inverse));
            v = _mm512_add_epi32(
                _mm512_min_epi32(_mm512_max_epi32(v, _mm512_set1_epi32(-127)), _mm512_set1_epi32(127)),
                _mm512_set1_epi32(128));
            _mm512_mask_cvtepi32_storeu_epi8(out + k, mask, v);
        }
    }
}

// The same at eight lanes: 32 values at a time, as in the 512-bit loop.
__attribute__((target("avx2,fma"))) void quantizeActivations256(const float* x, int rows, int in, std::size_t ldx,
                                                                std::uint8_t* q, float* scales) {
    const int inPadded = paddedInputs(in);
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    // After the packs, each half holds four values of each vector in turn: the values
    // 4g ... 4g + 3, with g = i · 2 + h, lie at place h · 4 + i.
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    const __m256i lowest = _mm256_set1_epi8(-127), offset = _mm256_set1_epi8(static_cast<char>(0x80));
    for (int r = 0; r < rows; ++r) {
        const float* row = x + r * ldx;
        __m256 largest[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
        int k = 0;
        for (; k + 32 <= in; k += 32)
            for (int i = 0; i < 4; ++i)
                largest[i] = _mm256_max_ps(largest[i], _mm256_and_ps(_mm256_loadu_ps(row + k + 8 * i), magnitude));
        for (; k + 8 <= in; k += 8)
            largest[0] = _mm256_max_ps(largest[0], _mm256_and_ps(_mm256_loadu_ps(row + k), magnitude));
        if (k < in)
            largest[1] = _mm256_max_ps(
                largest[1],
                _mm256_and_ps(_mm256_maskload_ps(row + k, simd::Lanes256::firstLanes(in - k)), magnitude));
        const float top = simd::Lanes256::reduceMax(
            _mm256_max_ps(_mm256_max_ps(largest[0], largest[1]), _mm256_max_ps(largest[2], largest[3])));
        const float scale = top > 0.0f ? top / 127.0f : 1.0f;
        scales[r] = scale;
        const __m256 inverse = _mm256_set1_ps(1.0f / scale);
        std::uint8_t* out = q + static_cast<std::size_t>(r) * inPadded;
        for (k = 0; k + 32 <= in; k += 32) {
            __m256i v[4];
            for (int i = 0; i < 4; ++i)
                v[i] = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(row + k + 8 * i), inverse));
            const __m256i bytes = _mm256_permutevar8x32_epi32(
                _mm256_packs_epi16(_mm256_packs_epi32(v[0], v[1]), _mm256_packs_epi32(v[2], v[3])), order);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k),
                                _mm256_xor_si256(_mm256_max_epi8(bytes, lowest), offset));
        }
        for (; k < inPadded; k += 8) {
            // Padding lanes read as zero and become the offset itself.
            const __m256 v = k + 8 <= in ? _mm256_loadu_ps(row + k)
                                         : _mm256_maskload_ps(row + k, simd::Lanes256::firstLanes(in - k));
            __m256i n = _mm256_cvtps_epi32(_mm256_mul_ps(v, inverse));
            n = _mm256_add_epi32(
                _mm256_min_epi32(_mm256_max_epi32(n, _mm256_set1_epi32(-127)), _mm256_set1_epi32(127)),
                _mm256_set1_epi32(128));
            // Eight values of 1..255 to bytes: pack to 16 bits, then to unsigned bytes.
            const __m128i words = _mm_packus_epi32(_mm256_castsi256_si128(n), _mm256_extracti128_si256(n, 1));
            const __m128i bytes = _mm_packus_epi16(words, words);
            if (k + 8 <= inPadded)
                _mm_storel_epi64(reinterpret_cast<__m128i*>(out + k), bytes);
            else {
                const std::uint32_t four = static_cast<std::uint32_t>(_mm_cvtsi128_si32(bytes));
                std::memcpy(out + k, &four, 4);
            }
        }
    }
}

}  // namespace

void quantizeActivations(const float* x, int rows, int in, std::size_t ldx, std::uint8_t* q, float* scales) {
    quantizeActivations(bestInstructionSet(), x, rows, in, ldx, q, scales);
}

void quantizeActivations(InstructionSet kernel, const float* x, int rows, int in, std::size_t ldx, std::uint8_t* q,
                         float* scales) {
    if (vectorBits(kernel) == 512) {
        quantizeActivations512(x, rows, in, ldx, q, scales);
        return;
    }
    if (vectorBits(kernel) == 256) {
        quantizeActivations256(x, rows, in, ldx, q, scales);
        return;
    }
    const int inPadded = paddedInputs(in);
    for (int r = 0; r < rows; ++r) {
        const float* row = x + r * ldx;
        float largest = 0.0f;
        for (int k = 0; k < in; ++k) largest = std::max(largest, std::fabs(row[k]));
        const float scale = largest > 0.0f ? largest / 127.0f : 1.0f;
        const float inverse = 1.0f / scale;
        scales[r] = scale;
        std::uint8_t* out = q + static_cast<std::size_t>(r) * inPadded;
        for (int k = 0; k < in; ++k) {
            const int value = std::clamp(static_cast<int>(std::lrintf(row[k] * inverse)), -127, 127);
            out[k] = static_cast<std::uint8_t>(value + 128);
        }
        std::fill(out + in, out + inPadded, static_cast<std::uint8_t>(128));
    }
}

void multiply(InstructionSet kernel, const std::uint8_t* q, const float* xScales, int rows, const Weights& w,
              const float* bias, float* y, std::size_t ldy, int nBegin, int nEnd, Epilogue epilogue, float scale,
              int readableRows) {
    if (rows <= 0 || nBegin >= nEnd) return;
    switch (kernel) {
    case InstructionSet::amxInt8:
        amx::multiply(q, xScales, rows, readableRows, w, bias, y, ldy, nBegin, nEnd, epilogue, scale);
        return;
    case InstructionSet::avx512Vnni:
        avx512vnni::multiply(q, xScales, rows, w, bias, y, ldy, nBegin, nEnd, epilogue, scale);
        return;
    case InstructionSet::avx512Bw:
        avx512bw::multiply(q, xScales, rows, w, bias, y, ldy, nBegin, nEnd, epilogue, scale);
        return;
    case InstructionSet::avxVnni:
        avxvnni::multiply(q, xScales, rows, w, bias, y, ldy, nBegin, nEnd, epilogue, scale);
        return;
    case InstructionSet::avx2:
        avx2::multiply(q, xScales, rows, w, bias, y, ldy, nBegin, nEnd, epilogue, scale);
        return;
    case InstructionSet::scalar:
        multiplyScalar(q, xScales, rows, w, bias, y, ldy, nBegin, nEnd, epilogue, scale);
        return;
    }
}

}  // namespace murmurline::ParakeetInt8Kernels
