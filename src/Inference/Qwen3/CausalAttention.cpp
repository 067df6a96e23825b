#include "Inference/Qwen3/CausalAttention.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>

#include "Inference/Core/ComputePool.h"
#include "Inference/Core/CpuFeatures.h"
#include "Inference/Core/HalfFloat.h"
#include "Inference/Core/VectorExp.h"
#include "Inference/Qwen3/VectorMath.h"

// GCC 12 reports the deliberately undefined upper halves inside its own reduction intrinsics.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// run() takes this path on avx512f alone, so the kernels ask for nothing more than it and the
// AVX2 and FMA that come with every such processor.
#define MURMURLINE_AVX512 __attribute__((target("avx512f,fma,avx2")))

namespace murmurline {

namespace {

// Keys per block: 64 scores of a row are four registers.
constexpr std::size_t keyBlock = 64;
// Query rows per work item, the group's heads of consecutive tokens: enough to reuse every
// key block many times while the item's scores and outputs stay in the first-level cache.
constexpr std::size_t rowsPerItem = 32;
// Steps with at least this many query rows per group transpose the keys first, so that the
// scores of a block come from broadcasts against contiguous key rows; shorter steps (decode)
// take dot products, as the transposition would cost more than it saves.
constexpr std::size_t transposeFromRows = 8;

// A decode step has one work item per key/value head, too few to keep every thread busy
// and each reading a long stretch of cache alone; it splits every head's keys into parts of
// at least this many, whose partial sums are merged afterwards.
constexpr std::size_t keysPerPart = 256;

struct Item {
    std::size_t head;        // key/value head
    std::size_t firstToken;  // of the step
    std::size_t tokenCount;
    std::size_t keyBegin = 0;                     // the keys this item covers, within
    std::size_t keyEnd = std::size_t(-1);         // what its rows see
};

// An item's sums over its part of the keys, before they are merged with the other parts.
struct Partial {
    float* out;      // rows × headDim, not yet divided by the total
    float* largest;  // per row
    float* total;    // per row, under `largest`
};

// Work items latest-first: under the causal mask the last query blocks see the most keys,
// and handing them out first keeps the threads finishing together.
std::vector<Item> workItems(std::size_t count, std::size_t keyValueHeads, std::size_t group) {
    const std::size_t tokensPerItem = std::max<std::size_t>(1, rowsPerItem / group);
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

MURMURLINE_AVX512 inline __m512 halves(const std::uint16_t* p) {
    return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

// One work item on 512-bit vectors: `rows` query rows (token-major, the group's heads within
// a token) against one key/value head.
struct ItemState {
    std::size_t rows;
    std::size_t visible[rowsPerItem];  // keys each row sees
    alignas(64) float scores[rowsPerItem][keyBlock];
    float largest[rowsPerItem];
    float total[rowsPerItem];
    float correction[rowsPerItem];
};

// scores[r][j] = q_r · k_(first + j) for j < n, from keys transposed to [dim][position].
template <int R>
MURMURLINE_AVX512 void transposedScores(const float* const* q, const float* kt, std::size_t ldk,
                                        std::size_t headDim, std::size_t first,
                                        float (*scores)[keyBlock]) {
    __m512 acc[R][4];
    for (int i = 0; i < R; ++i)
        for (int c = 0; c < 4; ++c) acc[i][c] = _mm512_setzero_ps();
    for (std::size_t d = 0; d < headDim; ++d) {
        const float* k = kt + d * ldk + first;
        const __m512 k0 = _mm512_loadu_ps(k), k1 = _mm512_loadu_ps(k + 16);
        const __m512 k2 = _mm512_loadu_ps(k + 32), k3 = _mm512_loadu_ps(k + 48);
        for (int i = 0; i < R; ++i) {
            const __m512 b = _mm512_set1_ps(q[i][d]);
            acc[i][0] = _mm512_fmadd_ps(b, k0, acc[i][0]);
            acc[i][1] = _mm512_fmadd_ps(b, k1, acc[i][1]);
            acc[i][2] = _mm512_fmadd_ps(b, k2, acc[i][2]);
            acc[i][3] = _mm512_fmadd_ps(b, k3, acc[i][3]);
        }
    }
    for (int i = 0; i < R; ++i)
        for (int c = 0; c < 4; ++c) _mm512_store_ps(scores[i] + 16 * c, acc[i][c]);
}

// scores[r][j] = q_r · k_j by dot products over the keys as cached.
MURMURLINE_AVX512 void dotScores(const float* const* q, std::size_t rows, const std::uint16_t* keys,
                                 std::size_t stride, std::size_t headDim, std::size_t n,
                                 float (*scores)[keyBlock]) {
    for (std::size_t j = 0; j < n; ++j) {
        const std::uint16_t* k = keys + j * stride;
        for (std::size_t r = 0; r < rows; ++r) {
            __m512 a0 = _mm512_setzero_ps(), a1 = _mm512_setzero_ps();
            std::size_t d = 0;
            for (; d + 32 <= headDim; d += 32) {
                a0 = _mm512_fmadd_ps(_mm512_loadu_ps(q[r] + d), halves(k + d), a0);
                a1 = _mm512_fmadd_ps(_mm512_loadu_ps(q[r] + d + 16), halves(k + d + 16), a1);
            }
            if (d < headDim)
                a0 = _mm512_fmadd_ps(_mm512_loadu_ps(q[r] + d), halves(k + d), a0);
            scores[r][j] = _mm512_reduce_add_ps(_mm512_add_ps(a0, a1));
        }
    }
    for (std::size_t r = 0; r < rows; ++r) std::fill(scores[r] + n, scores[r] + keyBlock, 0.0f);
}

// out_r = out_r · correction_r + Σ_j p_rj · v_j for R rows, 128-float heads in 8 registers
// per row; other head sizes go 16 floats at a time.
template <int R>
MURMURLINE_AVX512 void accumulateValues(float* const* out, const float* correction,
                                        const float (*p)[keyBlock], const std::uint16_t* values,
                                        std::size_t stride, std::size_t headDim, std::size_t n) {
    for (std::size_t d0 = 0; d0 < headDim; d0 += 128) {
        const int width = int(std::min<std::size_t>(8, (headDim - d0) / 16));
        __m512 acc[R][8];
        for (int i = 0; i < R; ++i) {
            const __m512 c = _mm512_set1_ps(correction[i]);
            for (int v = 0; v < 8; ++v)
                acc[i][v] = v < width ? _mm512_mul_ps(_mm512_loadu_ps(out[i] + d0 + 16 * v), c)
                                      : _mm512_setzero_ps();
        }
        if (width == 8) {
            for (std::size_t j = 0; j < n; ++j) {
                const std::uint16_t* vj = values + j * stride + d0;
                __m512 vv[8];
                for (int v = 0; v < 8; ++v) vv[v] = halves(vj + 16 * v);
                for (int i = 0; i < R; ++i) {
                    const __m512 b = _mm512_set1_ps(p[i][j]);
                    for (int v = 0; v < 8; ++v) acc[i][v] = _mm512_fmadd_ps(b, vv[v], acc[i][v]);
                }
            }
        } else {
            for (std::size_t j = 0; j < n; ++j) {
                const std::uint16_t* vj = values + j * stride + d0;
                for (int v = 0; v < width; ++v) {
                    const __m512 vv = halves(vj + 16 * v);
                    for (int i = 0; i < R; ++i)
                        acc[i][v] = _mm512_fmadd_ps(_mm512_set1_ps(p[i][j]), vv, acc[i][v]);
                }
            }
        }
        for (int i = 0; i < R; ++i)
            for (int v = 0; v < width; ++v) _mm512_storeu_ps(out[i] + d0 + 16 * v, acc[i][v]);
    }
}

// Turns row r's scores of keys [first, first + n) into probabilities under the running
// maximum, and records how much the row's earlier sums must shrink.
MURMURLINE_AVX512 void softmaxBlock(ItemState& s, std::size_t first, std::size_t n) {
    const __m512i lane = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    for (std::size_t r = 0; r < s.rows; ++r) {
        float* row = s.scores[r];
        if (first >= s.visible[r]) {
            std::fill(row, row + keyBlock, 0.0f);
            s.correction[r] = 1.0f;
            continue;
        }
        const std::size_t seen = std::min(n, s.visible[r] - first);
        __m512 values[4];
        __m512 top = _mm512_set1_ps(-INFINITY);
        for (int c = 0; c < 4; ++c) {
            const __m512i index = _mm512_add_epi32(lane, _mm512_set1_epi32(16 * c));
            const __mmask16 inside = _mm512_cmp_epi32_mask(index, _mm512_set1_epi32(int(seen)), _MM_CMPINT_LT);
            values[c] = _mm512_mask_mov_ps(_mm512_set1_ps(-INFINITY), inside, _mm512_load_ps(row + 16 * c));
            top = _mm512_max_ps(top, values[c]);
        }
        const float previous = s.largest[r];
        const float largest = std::max(previous, _mm512_reduce_max_ps(top));
        const __m512 shift = _mm512_set1_ps(largest);
        __m512 sum = _mm512_setzero_ps();
        for (int c = 0; c < 4; ++c) {
            const __m512 e = exp512(_mm512_sub_ps(values[c], shift));
            _mm512_store_ps(row + 16 * c, e);
            sum = _mm512_add_ps(sum, e);
        }
        const float correction = previous == -INFINITY ? 0.0f : std::exp(previous - largest);
        s.correction[r] = correction;
        s.total[r] = s.total[r] * correction + _mm512_reduce_add_ps(sum);
        s.largest[r] = largest;
    }
}

// Keys [first, first + keyBlock) of one head into kt[d][j], zero past keyCount.
MURMURLINE_AVX512 void transposeKeys(const std::uint16_t* keys, std::size_t headDim,
                                     std::size_t first, std::size_t keyCount, float* kt,
                                     std::size_t ldk) {
    alignas(64) float row[16];
    for (std::size_t j = first; j < first + keyBlock; ++j) {
        if (j >= keyCount) {
            for (std::size_t d = 0; d < headDim; ++d) kt[d * ldk + j] = 0.0f;
            continue;
        }
        for (std::size_t d0 = 0; d0 < headDim; d0 += 16) {
            _mm512_store_ps(row, halves(keys + j * headDim + d0));
            for (std::size_t d = 0; d < 16; ++d) kt[(d0 + d) * ldk + j] = row[d];
        }
    }
}

MURMURLINE_AVX512 void runItem512(const CausalAttention::Shape& shape, const Item& item,
                                  std::size_t start, const float* queries,
                                  const std::uint16_t* const* keys,
                                  const std::uint16_t* const* values, const float* transposed,
                                  std::size_t ldk, float* out, const Partial* partial) {
    const std::size_t group = shape.queryHeads / shape.keyValueHeads;
    const std::size_t headDim = shape.headDim;
    const std::size_t stride = headDim;
    const float scale = 1.0f / std::sqrt(float(headDim));

    ItemState s;
    s.rows = item.tokenCount * group;
    thread_local std::vector<float> scaledQueries;
    scaledQueries.resize(s.rows * headDim);
    const float* q[rowsPerItem];
    float* o[rowsPerItem];
    for (std::size_t r = 0; r < s.rows; ++r) {
        const std::size_t t = item.firstToken + r / group;
        const std::size_t head = item.head * group + r % group;
        const float* source = queries + (t * shape.queryHeads + head) * headDim;
        float* scaled = scaledQueries.data() + r * headDim;
        for (std::size_t d = 0; d < headDim; ++d) scaled[d] = source[d] * scale;
        q[r] = scaled;
        o[r] = partial != nullptr ? partial->out + r * headDim
                                  : out + (t * shape.queryHeads + head) * headDim;
        std::fill(o[r], o[r] + headDim, 0.0f);
        s.visible[r] = start + t + 1;
        s.largest[r] = -INFINITY;
        s.total[r] = 0.0f;
    }

    const std::size_t keyCount =
        std::min(item.keyEnd, start + item.firstToken + item.tokenCount);
    const std::uint16_t* headKeys = keys[item.head];
    const std::uint16_t* headValues = values[item.head];
    for (std::size_t first = item.keyBegin; first < keyCount; first += keyBlock) {
        const std::size_t n = std::min(keyBlock, keyCount - first);
        if (transposed != nullptr) {
            const float* kt = transposed + item.head * headDim * ldk;
            std::size_t r = 0;
            for (; r + 4 <= s.rows; r += 4) transposedScores<4>(q + r, kt, ldk, headDim, first, s.scores + r);
            for (; r < s.rows; ++r) transposedScores<1>(q + r, kt, ldk, headDim, first, s.scores + r);
        } else {
            dotScores(q, s.rows, headKeys + first * stride, stride, headDim, n, s.scores);
        }
        softmaxBlock(s, first, n);
        const std::uint16_t* v = headValues + first * stride;
        std::size_t r = 0;
        for (; r + 2 <= s.rows; r += 2)
            accumulateValues<2>(o + r, s.correction + r, s.scores + r, v, stride, headDim, n);
        for (; r < s.rows; ++r)
            accumulateValues<1>(o + r, s.correction + r, s.scores + r, v, stride, headDim, n);
    }
    if (partial != nullptr) {
        std::copy(s.largest, s.largest + s.rows, partial->largest);
        std::copy(s.total, s.total + s.rows, partial->total);
        return;
    }
    for (std::size_t r = 0; r < s.rows; ++r) {
        const __m512 inverse = _mm512_set1_ps(1.0f / s.total[r]);
        for (std::size_t d = 0; d < headDim; d += 16)
            _mm512_storeu_ps(o[r] + d, _mm512_mul_ps(_mm512_loadu_ps(o[r] + d), inverse));
    }
}

}  // namespace

void CausalAttention::run(ComputePool& pool, const float* queries, std::size_t count,
                          std::size_t start, const std::uint16_t* const* keys,
                          const std::uint16_t* const* values, float* out) {
    static const bool wide = CpuFeatures::detected().avx512f;
    if (!wide || shape_.headDim % 16 != 0 ||
        shape_.queryHeads / shape_.keyValueHeads > rowsPerItem) {
        runPlain(pool, queries, count, start, keys, values, out);
        return;
    }
    const std::size_t group = shape_.queryHeads / shape_.keyValueHeads;
    const std::size_t headDim = shape_.headDim;
    const std::size_t keyCount = start + count;
    const float* transposed = nullptr;
    std::size_t ldk = 0;
    if (count * group >= transposeFromRows) {
        // Padded to whole key blocks, the padding zero so that it scores as finite numbers
        // before the mask removes it.
        ldk = (keyCount + keyBlock - 1) / keyBlock * keyBlock;
        transposedKeys_.resize(shape_.keyValueHeads * headDim * ldk);
        const std::size_t blocks = ldk / keyBlock;
        pool.parallelFor(0, shape_.keyValueHeads * blocks, 1, [&](std::size_t a, std::size_t b) {
            for (std::size_t task = a; task < b; ++task) {
                const std::size_t h = task / blocks;
                const std::size_t first = task % blocks * keyBlock;
                float* kt = transposedKeys_.data() + h * headDim * ldk;
                transposeKeys(keys[h], headDim, first, keyCount, kt, ldk);
            }
        });
        transposed = transposedKeys_.data();
    }
    const std::size_t heads = shape_.keyValueHeads;
    const std::size_t parts =
        transposed != nullptr
            ? 1
            : std::min((2 * pool.threadCount() + heads - 1) / heads,
                       std::max<std::size_t>(1, keyCount / keysPerPart));
    if (parts == 1) {
        const auto items = workItems(count, heads, group);
        pool.parallelFor(0, items.size(), 1, [&](std::size_t a, std::size_t b) {
            for (std::size_t i = a; i < b; ++i)
                runItem512(shape_, items[i], start, queries, keys, values, transposed, ldk, out,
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
            runItem512(shape_, item, start, queries, keys, values, nullptr, 0, out, &partial);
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

void CausalAttention::runPlain(ComputePool& pool, const float* queries, std::size_t count,
                               std::size_t start, const std::uint16_t* const* keys,
                               const std::uint16_t* const* values, float* out) const {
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
