// The vector kernels of CausalAttention, written once for every vector width: included by
// CausalAttention.cpp inside a namespace of each width, after it defines
// MURMURLINE_KERNEL_TARGET (the function attributes) and `V`, the vector operations of that
// width (see CausalAttention.cpp). Uses keyBlock, rowsPerItem, Item and Partial from there.
// No include guard: it is meant to be included once per width.

static_assert(V::itemRows <= rowsPerItem);

// One work item: `rows` query rows (token-major, the group's heads within a token) against
// one key/value head.
struct ItemState {
    std::size_t rows;
    std::size_t visible[rowsPerItem];  // keys each row sees
    alignas(64) float scores[rowsPerItem][keyBlock];
    float largest[rowsPerItem];
    float total[rowsPerItem];
    float correction[rowsPerItem];
};

// The last rows of a tiling, `left` of them from `at`, in one tile of that many.
template <int S, typename F>
MURMURLINE_OP void lastTile(std::size_t left, std::size_t at, F& f) {
    if (left == S) f.template operator()<S>(at);
    else if constexpr (S > 1) lastTile<S - 1>(left, at, f);
}

// Runs f.template operator()<R>(r) over rows [0, rows) in tiles of R rows, and the rest in one
// tile of its own size: a decode step's two rows are one tile of two at every width, where
// halving tiles of six left them two tiles of one, each reading every value again.
template <int R, typename F>
MURMURLINE_OP void inRowTiles(std::size_t rows, F&& f) {
    std::size_t r = 0;
    for (; r + R <= rows; r += R) f.template operator()<R>(r);
    if constexpr (R > 1)
        if (r < rows) lastTile<R - 1>(rows - r, r, f);
}

// How many keys of the block at `first` (n of them) rows r ... r + count - 1 see: as many as
// their last, since the rows go by token.
inline std::size_t keysSeen(const ItemState& s, std::size_t r, std::size_t count,
                            std::size_t first, std::size_t n) {
    const std::size_t visible = s.visible[r + count - 1];
    return visible > first ? std::min(n, visible - first) : 0;
}

// scores[r][j] = q_r · k_(first + j) for j < n, and for the rest of the last C vectors, from
// keys transposed to [dim][position]; C vectors of keys at a time, held in registers for R
// rows' sums. The scores past those are left as they were.
template <int R, int C>
MURMURLINE_KERNEL_TARGET void transposedScores(const float* const* q, const float* kt,
                                               std::size_t ldk, std::size_t headDim,
                                               std::size_t first, std::size_t n,
                                               float (*scores)[keyBlock]) {
    constexpr std::size_t W = V::width;
    for (std::size_t part = 0; part < n; part += C * W) {
        typename V::T acc[R][C];
        for (int i = 0; i < R; ++i)
            for (int c = 0; c < C; ++c) acc[i][c] = V::zero();
        for (std::size_t d = 0; d < headDim; ++d) {
            const float* k = kt + d * ldk + first + part;
            typename V::T kv[C];
            for (int c = 0; c < C; ++c) kv[c] = V::inRegister(V::load(k + c * W));
            for (int i = 0; i < R; ++i) {
                const auto b = V::set1(q[i][d]);
                for (int c = 0; c < C; ++c) acc[i][c] = V::fmadd(b, kv[c], acc[i][c]);
            }
        }
        for (int i = 0; i < R; ++i)
            for (int c = 0; c < C; ++c) V::store(scores[i] + part + W * c, acc[i][c]);
    }
}

// Asks for the cache lines of [p, p + bytes) ahead of their use.
MURMURLINE_OP void prefetch(const void* p, std::size_t bytes) {
    for (std::size_t line = 0; line < bytes; line += 64)
        _mm_prefetch(static_cast<const char*>(p) + line, _MM_HINT_T0);
}

// scores[r][j] = q_r · k_j for R rows by dot products over the keys as cached: four keys at a
// time, each widened once for all R rows, and the four sums of a row reduced together rather
// than one by one. The head's size is a multiple of the width.
//
// A decode step reads its whole cache from memory, each thread a few short stretches per
// layer, too short for the processor's own prefetching to reach full speed: so alongside every
// four keys this asks for the same keys' `values` (unless null), which the block's pass over
// the values reads across the rows a few lines at a time, and for the four keys a block later,
// from `nextKeys` (`nextCount` of them; none, and null, after the last block). That measured
// the attention of a decode step 35–40 % faster at 8 threads.
template <int R>
MURMURLINE_KERNEL_TARGET void dotScores(const float* const* q, const std::uint16_t* keys,
                                        std::size_t stride, std::size_t headDim, std::size_t n,
                                        float (*scores)[keyBlock], const std::uint16_t* values,
                                        const std::uint16_t* nextKeys, std::size_t nextCount) {
    constexpr std::size_t W = V::width;
    constexpr int K = 4;
    std::size_t j = 0;
    for (; j + K <= n; j += K) {
        if (values != nullptr) prefetch(values + j * stride, K * stride * sizeof(std::uint16_t));
        if (j < nextCount)
            prefetch(nextKeys + j * stride,
                     std::min<std::size_t>(K, nextCount - j) * stride * sizeof(std::uint16_t));
        typename V::T acc[R][K];
        for (int i = 0; i < R; ++i)
            for (int c = 0; c < K; ++c) acc[i][c] = V::zero();
        for (std::size_t d = 0; d < headDim; d += W) {
            typename V::T kv[K];
            for (int c = 0; c < K; ++c) kv[c] = V::halves(keys + (j + c) * stride + d);
            for (int i = 0; i < R; ++i) {
                const auto qv = V::load(q[i] + d);
                for (int c = 0; c < K; ++c) acc[i][c] = V::fmadd(qv, kv[c], acc[i][c]);
            }
        }
        for (int i = 0; i < R; ++i) V::storeSums(scores[i] + j, acc[i][0], acc[i][1], acc[i][2], acc[i][3]);
    }
    for (; j < n; ++j) {
        typename V::T acc[R];
        for (int i = 0; i < R; ++i) acc[i] = V::zero();
        for (std::size_t d = 0; d < headDim; d += W) {
            const auto kv = V::halves(keys + j * stride + d);
            for (int i = 0; i < R; ++i) acc[i] = V::fmadd(V::load(q[i] + d), kv, acc[i]);
        }
        for (int i = 0; i < R; ++i) scores[i][j] = V::reduceAdd(acc[i]);
    }
    for (int i = 0; i < R; ++i) std::fill(scores[i] + n, scores[i] + keyBlock, 0.0f);
}

// out_r = out_r · correction_r + Σ_j p_rj · v_j for R rows, V::valueVectors vectors of the
// head at a time; the values as cached (halves) or widened to floats.
template <int R, typename Value>
MURMURLINE_KERNEL_TARGET void accumulateValues(float* const* out, const float* correction,
                                               const float (*p)[keyBlock], const Value* values,
                                               std::size_t stride, std::size_t headDim,
                                               std::size_t n) {
    constexpr std::size_t W = V::width;
    constexpr int vectors = V::valueVectors;
    for (std::size_t d0 = 0; d0 < headDim; d0 += vectors * W) {
        const int width = int(std::min<std::size_t>(vectors, (headDim - d0) / W));
        typename V::T acc[R][vectors];
        for (int i = 0; i < R; ++i) {
            const auto c = V::set1(correction[i]);
            for (int v = 0; v < vectors; ++v)
                acc[i][v] = v < width ? V::mul(V::load(out[i] + d0 + W * v), c) : V::zero();
        }
        if (width == vectors) {
            for (std::size_t j = 0; j < n; ++j) {
                const Value* vj = values + j * stride + d0;
                typename V::T vv[vectors];
                for (int v = 0; v < vectors; ++v) vv[v] = V::inRegister(V::widen(vj + W * v));
                for (int i = 0; i < R; ++i) {
                    const auto b = V::set1(p[i][j]);
                    for (int v = 0; v < vectors; ++v) acc[i][v] = V::fmadd(b, vv[v], acc[i][v]);
                }
            }
        } else {
            for (std::size_t j = 0; j < n; ++j) {
                const Value* vj = values + j * stride + d0;
                for (int v = 0; v < width; ++v) {
                    const auto vv = V::widen(vj + W * v);
                    for (int i = 0; i < R; ++i)
                        acc[i][v] = V::fmadd(V::set1(p[i][j]), vv, acc[i][v]);
                }
            }
        }
        for (int i = 0; i < R; ++i)
            for (int v = 0; v < width; ++v) V::store(out[i] + d0 + W * v, acc[i][v]);
    }
}

// Turns row r's scores of keys [first, first + n) into probabilities under the running
// maximum, and records how much the row's earlier sums must shrink.
MURMURLINE_KERNEL_TARGET void softmaxBlock(ItemState& s, std::size_t first, std::size_t n) {
    constexpr std::size_t W = V::width;
    constexpr std::size_t count = keyBlock / W;
    for (std::size_t r = 0; r < s.rows; ++r) {
        float* row = s.scores[r];
        if (first >= s.visible[r]) {
            std::fill(row, row + keyBlock, 0.0f);
            s.correction[r] = 1.0f;
            continue;
        }
        const int seen = int(std::min(n, s.visible[r] - first));
        typename V::T values[count];
        auto top = V::set1(-INFINITY);
        for (std::size_t c = 0; c < count; ++c) {
            values[c] = V::keepFirst(V::load(row + W * c), seen - int(W * c), -INFINITY);
            top = V::max(top, values[c]);
        }
        const float previous = s.largest[r];
        const float largest = std::max(previous, V::reduceMax(top));
        const auto shift = V::set1(largest);
        auto sum = V::zero();
        for (std::size_t c = 0; c < count; ++c) {
            const auto e = V::exp(V::sub(values[c], shift));
            V::store(row + W * c, e);
            sum = V::add(sum, e);
        }
        const float correction = previous == -INFINITY ? 0.0f : std::exp(previous - largest);
        s.correction[r] = correction;
        s.total[r] = s.total[r] * correction + V::reduceAdd(sum);
        s.largest[r] = largest;
    }
}

// Keys [first, first + keyBlock) of one head into kt[d][j], zero past keyCount.
MURMURLINE_KERNEL_TARGET void transposeKeys(const std::uint16_t* keys, std::size_t headDim,
                                            std::size_t first, std::size_t keyCount, float* kt,
                                            std::size_t ldk) {
    constexpr std::size_t W = V::width;
    alignas(64) float row[W];
    for (std::size_t j = first; j < first + keyBlock; ++j) {
        if (j >= keyCount) {
            for (std::size_t d = 0; d < headDim; ++d) kt[d * ldk + j] = 0.0f;
            continue;
        }
        for (std::size_t d0 = 0; d0 < headDim; d0 += W) {
            V::store(row, V::halves(keys + j * headDim + d0));
            for (std::size_t d = 0; d < W; ++d) kt[(d0 + d) * ldk + j] = row[d];
        }
    }
}

template <typename Value>
MURMURLINE_KERNEL_TARGET void accumulateRows(const ItemState& s, float* const* o, const Value* v,
                                             std::size_t stride, std::size_t headDim,
                                             std::size_t first, std::size_t n) {
    inRowTiles<V::valueRows>(s.rows, [&]<int R>(std::size_t r) {
        // Keys past what the tile sees have probabilities of zero.
        const std::size_t seen = keysSeen(s, r, R, first, n);
        if (seen > 0) accumulateValues<R>(o + r, s.correction + r, s.scores + r, v, stride, headDim, seen);
    });
}

// Keys [first, first + n) of one head's values widened to floats, at the same positions; not
// every width uses it.
[[maybe_unused]] MURMURLINE_KERNEL_TARGET void widenValues(const std::uint16_t* values,
                                                           std::size_t headDim, std::size_t first,
                                                           std::size_t n, float* out) {
    constexpr std::size_t W = V::width;
    for (std::size_t i = first * headDim; i < (first + n) * headDim; i += W)
        V::store(out + i, V::halves(values + i));
}

MURMURLINE_KERNEL_TARGET void runItem(const CausalAttention::Shape& shape, const Item& item,
                                      std::size_t start, const float* queries,
                                      const std::uint16_t* const* keys,
                                      const std::uint16_t* const* values,
                                      const float* transposed, std::size_t ldk,
                                      const float* widened, float* out, const Partial* partial) {
    constexpr std::size_t W = V::width;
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
            inRowTiles<V::scoreRows>(s.rows, [&]<int R>(std::size_t r) {
                // Scores the tile does not see are masked by the softmax whatever they hold.
                transposedScores<R, V::scoreVectors>(q + r, kt, ldk, headDim, first,
                                                     keysSeen(s, r, R, first, n), s.scores + r);
            });
        } else {
            // Two rows a tile, the registers of four keys' sums for each.
            const std::size_t next =
                first + keyBlock < keyCount ? std::min(keyBlock, keyCount - first - keyBlock) : 0;
            inRowTiles<2>(s.rows, [&]<int R>(std::size_t r) {
                // The first tile asks for the lines; later ones find them in cache.
                const bool asks = r == 0;
                dotScores<R>(q + r, headKeys + first * stride, stride, headDim, n, s.scores + r,
                             asks ? headValues + first * stride : nullptr,
                             asks && next > 0 ? headKeys + (first + keyBlock) * stride : nullptr,
                             asks ? next : 0);
            });
        }
        softmaxBlock(s, first, n);
        if (widened != nullptr)
            accumulateRows(s, o, widened + (item.head * ldk + first) * stride, stride, headDim, first, n);
        else
            accumulateRows(s, o, headValues + first * stride, stride, headDim, first, n);
    }
    if (partial != nullptr) {
        std::copy(s.largest, s.largest + s.rows, partial->largest);
        std::copy(s.total, s.total + s.rows, partial->total);
        return;
    }
    for (std::size_t r = 0; r < s.rows; ++r) {
        const auto inverse = V::set1(1.0f / s.total[r]);
        for (std::size_t d = 0; d < headDim; d += W) V::store(o[r] + d, V::mul(V::load(o[r] + d), inverse));
    }
}
