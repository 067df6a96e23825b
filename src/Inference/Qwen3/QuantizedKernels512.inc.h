// The 512-bit kernels, written once for both integer dot products: included by
// QuantizedKernelsAvx512.cpp inside a namespace of each path, after it defines
// MURMURLINE_KERNEL_TARGET (the function attributes) and dot(wl, wh, xe, xo), the int32 lane
// sums of the low nibbles times the even activations plus the high nibbles times the odd ones.
// No include guard: it is meant to be included once per path.

// Activation rows per block: 15 rows of the widest activations (3072 values and their lane
// scales) stay in the first-level cache while a block of unpacked rows passes over them, and
// divide into whole tiles of 3.
constexpr std::size_t tokenBlock = 15;

// Weight rows unpacked for the tiles: for each 128-value chunk and each of a block's rows, the
// low nibbles and the high nibbles as bytes and the chunk's two group scales spread over the
// lanes, three vectors in a row. A row is unpacked once for every token of the step, so the
// tiles spend their arithmetic on the dot products alone.
constexpr std::size_t unpackedVectors = 3;

// Storage for unpacked rows: a vector of __m512i would drop the type's alignment.
struct alignas(64) Unpacked {
    std::uint8_t bytes[64];
};

template <int R, bool Groups64>
MURMURLINE_KERNEL_TARGET void unpackRows(const QuantizedMatrix& w, const float* scales, std::size_t r0,
                                         __m512i* out) {
    const std::size_t chunks = w.cols / 128;
    const std::size_t groupCount = w.groups();
    const __m512i mask = _mm512_set1_epi8(0x0f);
    for (int r = 0; r < R; ++r) {
        const std::uint8_t* row = w.row(r0 + r);
        for (std::size_t c = 0; c < chunks; ++c) {
            // The two halves of 64 bytes hold 64 values each; with groups of 64 they have
            // scales of their own, with larger groups the same one.
            const std::size_t g0 = Groups64 ? 2 * c : c * 128 / w.groupSize;
            const std::size_t g1 = Groups64 ? 2 * c + 1 : (c * 128 + 64) / w.groupSize;
            const __m512i v = _mm512_loadu_si512(row + c * 64);
            __m512i* at = out + (c * R + r) * unpackedVectors;
            _mm512_store_si512(at, _mm512_and_si512(v, mask));
            _mm512_store_si512(at + 1, _mm512_and_si512(_mm512_srli_epi16(v, 4), mask));
            _mm512_store_ps(at + 2, _mm512_mask_mov_ps(_mm512_set1_ps(scales[r * groupCount + g0]), 0xff00,
                                                       _mm512_set1_ps(scales[r * groupCount + g1])));
        }
    }
}

// The lane sums of a, b, c and d, in that order, each added in the order of
// _mm512_reduce_add_ps (so the results equal four of its reductions bit for bit); taken
// together, the four share each step's shuffles and additions, which a short tile notices.
MURMURLINE_KERNEL_TARGET inline __m128 sum4(__m512 a, __m512 b, __m512 c, __m512 d) {
    // Lane j with lane j + 8, two vectors to a register.
    const __m512 ab = _mm512_add_ps(_mm512_shuffle_f32x4(a, b, _MM_SHUFFLE(1, 0, 1, 0)),
                                    _mm512_shuffle_f32x4(a, b, _MM_SHUFFLE(3, 2, 3, 2)));
    const __m512 cd = _mm512_add_ps(_mm512_shuffle_f32x4(c, d, _MM_SHUFFLE(1, 0, 1, 0)),
                                    _mm512_shuffle_f32x4(c, d, _MM_SHUFFLE(3, 2, 3, 2)));
    // Then with j + 4: one 128-bit quarter each for a, b, c and d.
    const __m512 quarters = _mm512_add_ps(_mm512_shuffle_f32x4(ab, cd, _MM_SHUFFLE(2, 0, 2, 0)),
                                          _mm512_shuffle_f32x4(ab, cd, _MM_SHUFFLE(3, 1, 3, 1)));
    // Then with j + 2, then the pair, which leaves each sum in its quarter's first lane.
    const __m512 pairs = _mm512_add_ps(quarters, _mm512_permute_ps(quarters, _MM_SHUFFLE(1, 0, 3, 2)));
    const __m512 sums = _mm512_add_ps(pairs, _mm512_permute_ps(pairs, _MM_SHUFFLE(2, 3, 0, 1)));
    const __m512i firsts = _mm512_set_epi32(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 12, 8, 4, 0);
    return _mm512_castps512_ps128(_mm512_permutexvar_ps(firsts, sums));
}

// R unpacked weight rows against T activation rows; the activations of a chunk stay in
// registers while the rows pass over them.
template <int R, int T>
MURMURLINE_KERNEL_TARGET void tile(const QuantizedMatrix& w, const QuantizedActivations& x, const __m512i* unpacked,
                                   const float* biases, std::size_t r0, std::size_t m0, float* y, std::size_t ldy) {
    const std::size_t chunks = w.cols / 128;
    const std::size_t groupCount = w.groups();
    __m512 acc[R][T];
    for (int r = 0; r < R; ++r)
        for (int t = 0; t < T; ++t) acc[r][t] = _mm512_setzero_ps();
    for (std::size_t c = 0; c < chunks; ++c) {
        __m512i xe[T], xo[T];
        __m512 xl[T];
        for (int t = 0; t < T; ++t) {
            const std::int8_t* xv = x.values(m0 + t) + c * 128;
            xe[t] = _mm512_loadu_si512(xv);
            xo[t] = _mm512_loadu_si512(xv + 64);
            xl[t] = _mm512_loadu_ps(x.laneScales(m0 + t) + c * 16);
        }
        const __m512i* u = unpacked + c * R * unpackedVectors;
        for (int r = 0; r < R; ++r) {
            const __m512i wl = _mm512_load_si512(u + r * unpackedVectors);
            const __m512i wh = _mm512_load_si512(u + r * unpackedVectors + 1);
            const __m512 sv = _mm512_load_ps(u + r * unpackedVectors + 2);
            for (int t = 0; t < T; ++t) {
                const __m512i d = dot(wl, wh, xe[t], xo[t]);
                acc[r][t] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(d), _mm512_mul_ps(sv, xl[t]), acc[r][t]);
            }
        }
    }
    // The bias terms, Σ_g b_g·Σx_g, join the same accumulators, so that each output takes one
    // reduction.
    for (std::size_t g = 0; g < groupCount; g += 16) {
        const __mmask16 inside = groupCount - g >= 16 ? __mmask16(0xffff) : __mmask16((1u << (groupCount - g)) - 1);
        __m512 b[R];
        for (int r = 0; r < R; ++r) b[r] = _mm512_maskz_loadu_ps(inside, biases + r * groupCount + g);
        for (int t = 0; t < T; ++t) {
            const __m512 sums = _mm512_maskz_loadu_ps(inside, x.sums(m0 + t) + g);
            for (int r = 0; r < R; ++r) acc[r][t] = _mm512_fmadd_ps(b[r], sums, acc[r][t]);
        }
    }
    for (int t = 0; t < T; ++t) {
        if constexpr (R == 4) {
            _mm_storeu_ps(y + (m0 + t) * ldy + r0, sum4(acc[0][t], acc[1][t], acc[2][t], acc[3][t]));
        } else {
            for (int r = 0; r < R; ++r) y[(m0 + t) * ldy + r0 + r] = simd::Lanes512::reduceAdd(acc[r][t]);
        }
    }
}

MURMURLINE_KERNEL_TARGET inline __m512 widen(const std::uint16_t* bits) {
    const __m256i half = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bits));
    return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(half), 16));
}

// Decode: one activation row against R weight rows, bf16 scales and biases read in place. A
// window of 1024 values holds 16 groups, whose scales times the activation's group scales are
// one register per row; each 64-byte load of weights covers two groups, whose factors a
// permutation spreads over the lanes of the integer dot product. Nothing is converted ahead
// of the rows, so the weights stream from memory with nothing between them.
template <int R>
MURMURLINE_KERNEL_TARGET void gemvTile(const QuantizedMatrix& w, const QuantizedActivations& x, std::size_t r0,
                                       float* y) {
    const std::size_t groupCount = w.groups();
    const std::size_t windows = w.cols / 1024;
    const auto* scaleBits = static_cast<const std::uint16_t*>(w.scales);
    const auto* biasBits = static_cast<const std::uint16_t*>(w.biases);
    const __m512i mask = _mm512_set1_epi8(0x0f);
    const std::int8_t* xv = x.values(0);
    const float* xs = x.scales(0);
    const float* xsum = x.sums(0);
    const std::uint8_t* rows[R];
    __m512 acc[R];
    // The hardware prefetcher alone leaves a single thread far below the memory's speed on
    // this stream; asking for the rows two tiles ahead roughly halves a decode step.
    const std::size_t ahead = 2 * R * (w.cols / 2);
    for (int r = 0; r < R; ++r) {
        rows[r] = w.row(r0 + r);
        acc[r] = _mm512_setzero_ps();
    }
    for (std::size_t window = 0; window < windows; ++window) {
        const __m512 activationScales = _mm512_loadu_ps(xs + window * 16);
        const __m512 activationSums = _mm512_loadu_ps(xsum + window * 16);
        __m512 factors[R];
        for (int r = 0; r < R; ++r) {
            const std::size_t at = (r0 + r) * groupCount + window * 16;
            factors[r] = _mm512_mul_ps(widen(scaleBits + at), activationScales);
            acc[r] = _mm512_fmadd_ps(widen(biasBits + at), activationSums, acc[r]);
        }
        for (int c = 0; c < 8; ++c) {
            const std::int8_t* xc = xv + window * 1024 + c * 128;
            const __m512i xe = _mm512_loadu_si512(xc);
            const __m512i xo = _mm512_loadu_si512(xc + 64);
            const __m512i spread = _mm512_set_epi32(2 * c + 1, 2 * c + 1, 2 * c + 1, 2 * c + 1, 2 * c + 1,
                                                    2 * c + 1, 2 * c + 1, 2 * c + 1, 2 * c, 2 * c, 2 * c, 2 * c,
                                                    2 * c, 2 * c, 2 * c, 2 * c);
            for (int r = 0; r < R; ++r) {
                _mm_prefetch(reinterpret_cast<const char*>(rows[r] + window * 512 + c * 64 + ahead), _MM_HINT_T0);
                const __m512i v = _mm512_loadu_si512(rows[r] + window * 512 + c * 64);
                const __m512i low = _mm512_and_si512(v, mask);
                const __m512i high = _mm512_and_si512(_mm512_srli_epi16(v, 4), mask);
                const __m512i d = dot(low, high, xe, xo);
                acc[r] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(d), _mm512_permutexvar_ps(spread, factors[r]), acc[r]);
            }
        }
    }
    for (int r = 0; r < R; ++r) y[r0 + r] = simd::Lanes512::reduceAdd(acc[r]);
}

void gemvRows(const QuantizedMatrix& w, const QuantizedActivations& x, std::size_t rowBegin, std::size_t rowEnd,
              float* y) {
    constexpr int R = 4;
    std::size_t r = rowBegin;
    for (; r + R <= rowEnd; r += R) gemvTile<R>(w, x, r, y);
    for (; r < rowEnd; ++r) gemvTile<1>(w, x, r, y);
}

// Rows unpacked at a time: their unpacked form (4.5 KB a row at 3072 values) stays in the
// second-level cache while every token block passes over it.
constexpr std::size_t rowBlock = 32;

template <int R, int T>
void tokenTiles(const QuantizedMatrix& w, const QuantizedActivations& x, const __m512i* unpacked,
                const float* biases, std::size_t r, std::size_t block, std::size_t blockEnd, float* y,
                std::size_t ldy) {
    std::size_t m = block;
    for (; m + T <= blockEnd; m += T) tile<R, T>(w, x, unpacked, biases, r, m, y, ldy);
    if (m + 2 <= blockEnd) {
        tile<R, 2>(w, x, unpacked, biases, r, m, y, ldy);
        m += 2;
    }
    for (; m < blockEnd; ++m) tile<R, 1>(w, x, unpacked, biases, r, m, y, ldy);
}

template <bool Groups64>
void matmulTiles(const QuantizedMatrix& w, const QuantizedActivations& x, std::size_t rowBegin, std::size_t rowEnd,
                 float* y, std::size_t ldy) {
    constexpr int R = 4;
    constexpr int T = 3;
    const std::size_t groupCount = w.groups();
    const std::size_t rowVectors = w.cols / 128 * unpackedVectors;
    thread_local std::vector<float> scales, biases;
    thread_local std::vector<Unpacked> storage;
    storage.resize(rowBlock * rowVectors);
    auto* unpacked = reinterpret_cast<__m512i*>(storage.data());
    for (std::size_t first = rowBegin; first < rowEnd; first += rowBlock) {
        const std::size_t last = std::min(rowEnd, first + rowBlock);
        scales.resize((last - first) * groupCount);
        biases.resize(scales.size());
        for (std::size_t r = first; r < last; ++r)
            w.rowParameters(r, scales.data() + (r - first) * groupCount, biases.data() + (r - first) * groupCount);
        for (std::size_t r = first; r < last;) {
            const float* s = scales.data() + (r - first) * groupCount;
            __m512i* u = unpacked + (r - first) * rowVectors;
            const int rows = last - r >= std::size_t(R) ? R : 1;
            if (rows == R)
                unpackRows<R, Groups64>(w, s, r, u);
            else
                unpackRows<1, Groups64>(w, s, r, u);
            r += std::size_t(rows);
        }
        for (std::size_t block = 0; block < x.count(); block += tokenBlock) {
            const std::size_t blockEnd = std::min(x.count(), block + tokenBlock);
            for (std::size_t r = first; r < last;) {
                const float* b = biases.data() + (r - first) * groupCount;
                const __m512i* u = unpacked + (r - first) * rowVectors;
                if (last - r >= std::size_t(R)) {
                    tokenTiles<R, T>(w, x, u, b, r, block, blockEnd, y, ldy);
                    r += R;
                } else {
                    tokenTiles<1, T>(w, x, u, b, r, block, blockEnd, y, ldy);
                    r += 1;
                }
            }
        }
    }
}
