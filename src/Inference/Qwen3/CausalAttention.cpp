#include "Inference/Qwen3/CausalAttention.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>

#include "Inference/Core/ComputePool.h"
#include "Inference/Core/HalfFloat.h"
#include "Inference/Core/InstructionSet.h"
#include "Inference/Core/SimdLanes256.h"
#include "Inference/Core/SimdLanes512.h"
#include "Inference/Core/VectorExp.h"
#include "Inference/Qwen3/VectorMath.h"

// GCC 12 reports the deliberately undefined upper halves inside its own reduction intrinsics.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace murmurline {

namespace {

// Keys per block: 64 scores of a row are four registers.
constexpr std::size_t keyBlock = 64;
// Query rows per work item at most, the group's heads of consecutive tokens: enough to reuse
// every key block many times while the item's scores and outputs stay in the first-level
// cache. Each width takes a multiple of its tiles' rows up to this (V::itemRows).
constexpr std::size_t rowsPerItem = 36;
// Steps with at least this many query rows per group transpose the keys first, so that the
// scores of a block come from broadcasts against contiguous key rows; shorter steps (decode)
// take dot products, as the transposition would cost more than it saves.
constexpr std::size_t transposeFromRows = 8;

// A decode step has one work item per key/value head, too few to keep every thread busy
// and each reading a long stretch of cache alone; it splits every head's keys into parts of
// at least this many, whose partial sums are merged afterwards. Up to four items a thread:
// with the cache read from memory, the threads finished closer together than with two
// (8 threads, some 6 % less time in a decode step's attention).
constexpr std::size_t keysPerPart = 128;

struct Item {
    std::size_t head;        // key/value head
    std::size_t firstToken;  // of the step
    std::size_t tokenCount;
    std::size_t keyBegin = 0;              // the keys this item covers, within
    std::size_t keyEnd = std::size_t(-1);  // what its rows see
};

// An item's sums over its part of the keys, before they are merged with the other parts.
struct Partial {
    float* out;      // rows × headDim, not yet divided by the total
    float* largest;  // per row
    float* total;    // per row, under `largest`
};

// Work items latest-first: under the causal mask the last query blocks see the most keys,
// and handing them out first keeps the threads finishing together.
std::vector<Item> workItems(std::size_t count, std::size_t keyValueHeads, std::size_t group, std::size_t itemRows) {
    const std::size_t tokensPerItem = std::max<std::size_t>(1, itemRows / group);
    const std::size_t blocks = (count + tokensPerItem - 1) / tokensPerItem;
    std::vector<Item> items;
    items.reserve(blocks * keyValueHeads);
    for (std::size_t b = blocks; b-- > 0;)
        for (std::size_t h = 0; h < keyValueHeads; ++h) {
            const std::size_t first = b * tokensPerItem;
            items.push_back({h, first, std::min(tokensPerItem, count - first)});
        }
    return items;
}

}  // namespace

// The kernels at 512 bits. run() takes this path on avx512f alone, so they ask for nothing more
// than it and the AVX2 and FMA that come with every such processor.
namespace wide512 {
namespace {

#define MURMURLINE_KERNEL_TARGET __attribute__((target("avx512f,fma,avx2")))
#define MURMURLINE_OP MURMURLINE_KERNEL_TARGET __attribute__((always_inline)) static inline

struct V : simd::Lanes512 {
    using T = Floats;
    static constexpr std::size_t width = lanes;
    // Query rows and vectors of keys per tile of transposed scores, and query rows and
    // vectors of a head per pass over the values: sixteen sums, two vectors and a broadcast,
    // the fastest of the shapes that fit in 32 registers (six by four came close).
    static constexpr int scoreRows = 8, scoreVectors = 2;
    static constexpr int valueRows = 8, valueVectors = 2;
    // Query rows per work item: four tiles.
    static constexpr std::size_t itemRows = 32;
    MURMURLINE_OP T halves(const std::uint16_t* p) {
        return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
    }
    MURMURLINE_OP T widen(const std::uint16_t* p) { return halves(p); }
    MURMURLINE_OP T widen(const float* p) { return load(p); }
    // A loaded vector kept in a register for the tile: GCC would fold its load into every
    // multiply-add that uses it, and the loads would then outnumber the multiply-adds.
    MURMURLINE_OP T inRegister(T v) {
        __asm__("" : "+v"(v));
        return v;
    }
    MURMURLINE_OP __m256 halfSum(T v) {
        return _mm256_add_ps(_mm512_castps512_ps256(v),
                             _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1)));
    }
    // The sums of four vectors' lanes to p[0..3]: their halves added, then as at 256 bits.
    MURMURLINE_OP void storeSums(float* p, T a, T b, T c, T d) {
        const __m256 h = _mm256_hadd_ps(_mm256_hadd_ps(halfSum(a), halfSum(b)),
                                        _mm256_hadd_ps(halfSum(c), halfSum(d)));
        _mm_storeu_ps(p, _mm_add_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1)));
    }
    // The first n lanes of v (n may be negative or past the width), `fill` in the others.
    MURMURLINE_OP T keepFirst(T v, int n, float fill) {
        const __m512i lane = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
        const __mmask16 inside = _mm512_cmp_epi32_mask(lane, _mm512_set1_epi32(n), _MM_CMPINT_LT);
        return _mm512_mask_mov_ps(_mm512_set1_ps(fill), inside, v);
    }
};

#include "Inference/Qwen3/CausalAttentionKernels.inc.h"

#undef MURMURLINE_OP
#undef MURMURLINE_KERNEL_TARGET

}  // namespace
}  // namespace wide512

// The same at 256 bits, for processors with AVX2 and no AVX-512; F16C reads the cache's halves.
namespace wide256 {
namespace {

#define MURMURLINE_KERNEL_TARGET __attribute__((target("avx2,fma,f16c")))
#define MURMURLINE_OP MURMURLINE_KERNEL_TARGET __attribute__((always_inline)) static inline

struct V : simd::Lanes256 {
    using T = Floats;
    static constexpr std::size_t width = lanes;
    // Twelve sums, two vectors and a broadcast, in 16 registers.
    static constexpr int scoreRows = 6, scoreVectors = 2;
    static constexpr int valueRows = 6, valueVectors = 2;
    // Six tiles. At 32 rows the two left over went to tiles of one row, which took a tenth of
    // the time for a sixteenth of the rows.
    static constexpr std::size_t itemRows = 36;
    MURMURLINE_OP T halves(const std::uint16_t* p) {
        return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    }
    MURMURLINE_OP T widen(const std::uint16_t* p) { return halves(p); }
    MURMURLINE_OP T widen(const float* p) { return load(p); }
    // As at 512 bits.
    MURMURLINE_OP T inRegister(T v) {
        __asm__("" : "+x"(v));
        return v;
    }
    // The sums of four vectors' lanes to p[0..3]: two rounds of pairwise sums leave each
    // vector's in one lane of each half.
    MURMURLINE_OP void storeSums(float* p, T a, T b, T c, T d) {
        const __m256 h = _mm256_hadd_ps(_mm256_hadd_ps(a, b), _mm256_hadd_ps(c, d));
        _mm_storeu_ps(p, _mm_add_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1)));
    }
    MURMURLINE_OP T keepFirst(T v, int n, float fill) {
        const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
        const __m256 inside = _mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_set1_epi32(n), lane));
        return _mm256_blendv_ps(_mm256_set1_ps(fill), v, inside);
    }
};

#include "Inference/Qwen3/CausalAttentionKernels.inc.h"

#undef MURMURLINE_OP
#undef MURMURLINE_KERNEL_TARGET

}  // namespace
}  // namespace wide256

namespace {

// The vector kernels of one width, as run() calls them.
struct WideKernels {
    std::size_t itemRows;
    void (*transposeKeys)(const std::uint16_t*, std::size_t, std::size_t, std::size_t, float*, std::size_t);
    // Null where reading the halves in place costs less than a pass that widens them first:
    // at 512 bits one conversion serves sixteen values, and the pass measured slower.
    void (*widenValues)(const std::uint16_t*, std::size_t, std::size_t, std::size_t, float*);
    void (*runItem)(const CausalAttention::Shape&, const Item&, std::size_t, const float*,
                    const std::uint16_t* const*, const std::uint16_t* const*, const float*, std::size_t,
                    const float*, float*, const Partial*);
};

// The widest kernels this processor runs, or none.
const WideKernels* wideKernels() {
    static const WideKernels wide512Kernels{wide512::V::itemRows, wide512::transposeKeys, nullptr,
                                            wide512::runItem};
    static const WideKernels wide256Kernels{wide256::V::itemRows, wide256::transposeKeys, wide256::widenValues,
                                            wide256::runItem};
    static const WideKernels* chosen = [] {
        const int bits = bestVectorBits();
        if (bits == 512) return &wide512Kernels;
        if (bits == 256) return &wide256Kernels;
        return static_cast<const WideKernels*>(nullptr);
    }();
    return chosen;
}

}  // namespace

void CausalAttention::run(ComputePool& pool, const float* queries, std::size_t count, std::size_t start,
                          const std::uint16_t* const* keys, const std::uint16_t* const* values, float* out) {
    const WideKernels* wide = wideKernels();
    if (wide == nullptr || shape_.headDim % 16 != 0 || shape_.queryHeads / shape_.keyValueHeads > rowsPerItem) {
        runPlain(pool, queries, count, start, keys, values, out);
        return;
    }
    const std::size_t group = shape_.queryHeads / shape_.keyValueHeads;
    const std::size_t headDim = shape_.headDim;
    const std::size_t keyCount = start + count;
    const float* transposed = nullptr;
    float* widened = nullptr;
    std::size_t ldk = 0;
    if (count * group >= transposeFromRows) {
        // Padded to whole key blocks, the padding zero so that it scores as finite numbers
        // before the mask removes it; and one cache line more, never read, so that the rows
        // of a block are not a power of two apart and fall in different sets of the
        // first-level cache instead of evicting each other. At 256 bits the values are
        // widened here too, once, rather than by every pair of query rows that passes over
        // them.
        ldk = (keyCount + keyBlock - 1) / keyBlock * keyBlock + 16;
        transposedKeys_.resize(shape_.keyValueHeads * headDim * ldk);
        if (wide->widenValues != nullptr) {
            widenedValues_.resize(shape_.keyValueHeads * ldk * headDim);
            widened = widenedValues_.data();
        }
        const std::size_t blocks = ldk / keyBlock;
        pool.parallelFor(0, shape_.keyValueHeads * blocks, 1, [&](std::size_t a, std::size_t b) {
            for (std::size_t task = a; task < b; ++task) {
                const std::size_t h = task / blocks;
                const std::size_t first = task % blocks * keyBlock;
                float* kt = transposedKeys_.data() + h * headDim * ldk;
                wide->transposeKeys(keys[h], headDim, first, keyCount, kt, ldk);
                if (widened != nullptr && first < keyCount)
                    wide->widenValues(values[h], headDim, first, std::min(keyBlock, keyCount - first),
                                      widened + h * ldk * headDim);
            }
        });
        transposed = transposedKeys_.data();
    }
    const std::size_t heads = shape_.keyValueHeads;
    const std::size_t parts = transposed != nullptr ? 1
                                                    : std::min((4 * pool.threadCount() + heads - 1) / heads,
                                                               std::max<std::size_t>(1, keyCount / keysPerPart));
    if (parts == 1) {
        const auto items = workItems(count, heads, group, wide->itemRows);
        pool.parallelFor(0, items.size(), 1, [&](std::size_t a, std::size_t b) {
            for (std::size_t i = a; i < b; ++i)
                wide->runItem(shape_, items[i], start, queries, keys, values, transposed, ldk, widened, out,
                              nullptr);
        });
        return;
    }

    // Short steps only (a single block of rows): every head's keys in `parts` stretches of
    // whole key blocks, then the stretches' sums merged under their common maximum.
    const std::size_t rows = count * group;
    const std::size_t span = (keyCount + parts - 1) / parts / keyBlock * keyBlock + keyBlock;
    partials_.resize(heads * parts * rows * (headDim + 2));
    const auto partialOf = [&](std::size_t item) {
        float* base = partials_.data() + item * rows * (headDim + 2);
        return Partial{base, base + rows * headDim, base + rows * (headDim + 1)};
    };
    pool.parallelFor(0, heads * parts, 1, [&](std::size_t a, std::size_t b) {
        for (std::size_t i = a; i < b; ++i) {
            const std::size_t part = i % parts;
            const Item item{i / parts, 0, count, part * span, (part + 1) * span};
            const Partial partial = partialOf(i);
            wide->runItem(shape_, item, start, queries, keys, values, nullptr, 0, nullptr, out, &partial);
        }
    });
    for (std::size_t h = 0; h < heads; ++h)
        for (std::size_t r = 0; r < rows; ++r) {
            float largest = -INFINITY;
            for (std::size_t part = 0; part < parts; ++part)
                largest = std::max(largest, partialOf(h * parts + part).largest[r]);
            float* o = out + ((r / group) * shape_.queryHeads + h * group + r % group) * headDim;
            std::fill(o, o + headDim, 0.0f);
            float total = 0.0f;
            for (std::size_t part = 0; part < parts; ++part) {
                const Partial p = partialOf(h * parts + part);
                if (p.total[r] == 0.0f) continue;  // the row sees none of this stretch
                const float weight = std::exp(p.largest[r] - largest);
                total += weight * p.total[r];
                vector_math::addScaled(o, p.out + r * headDim, weight, headDim);
            }
            const float inverse = 1.0f / total;
            for (std::size_t d = 0; d < headDim; ++d) o[d] *= inverse;
        }
}

void CausalAttention::runPlain(ComputePool& pool, const float* queries, std::size_t count, std::size_t start,
                               const std::uint16_t* const* keys, const std::uint16_t* const* values,
                               float* out) const {
    const std::size_t headDim = shape_.headDim;
    const std::size_t queryHeads = shape_.queryHeads;
    const std::size_t group = queryHeads / shape_.keyValueHeads;
    const float scale = 1.0f / std::sqrt(float(headDim));
    pool.parallelFor(0, count * queryHeads, 1, [&](std::size_t a, std::size_t b) {
        thread_local std::vector<float> scores, row;
        row.resize(headDim);
        const auto widen = [&](const std::uint16_t* bits) {
            halvesToFloats(bits, row.data(), headDim);
            return row.data();
        };
        for (std::size_t task = a; task < b; ++task) {
            const std::size_t t = task / queryHeads;
            const std::size_t h = task % queryHeads;
            const std::uint16_t* headKeys = keys[h / group];
            const std::uint16_t* headValues = values[h / group];
            const std::size_t visible = start + t + 1;
            const float* query = queries + (t * queryHeads + h) * headDim;
            scores.resize(visible);
            float largest = -INFINITY;
            for (std::size_t j = 0; j < visible; ++j) {
                scores[j] = scale * vector_math::dot(query, widen(headKeys + j * headDim), headDim);
                largest = std::max(largest, scores[j]);
            }
            float total = 0.0f;
            for (std::size_t j = 0; j < visible; ++j) {
                scores[j] = std::exp(scores[j] - largest);
                total += scores[j];
            }
            float* o = out + (t * queryHeads + h) * headDim;
            std::fill(o, o + headDim, 0.0f);
            for (std::size_t j = 0; j < visible; ++j)
                vector_math::addScaled(o, widen(headValues + j * headDim), scores[j] / total, headDim);
        }
    });
}

}  // namespace murmurline
