// The 256-bit kernels, written once for both integer dot products: included by
// QuantizedKernelsAvx2.cpp inside a namespace of each path, after it defines
// MURMURLINE_KERNEL_TARGET (the function attributes) and dot(wl, wh, xe, xo), the int32 lane
// sums of the low nibbles times the even activations plus the high nibbles times the odd ones.
// No include guard: it is meant to be included once per path.

// Activation rows per block: a block of the widest rows (3072 int8 values) stays in L2 while
// a block of unpacked weight rows passes over it.
constexpr std::size_t tokenBlock = 64;

MURMURLINE_KERNEL_TARGET inline float sum(__m256 v) { return simd::Lanes256::reduceAdd(v); }

MURMURLINE_KERNEL_TARGET inline float biasDot(const float* b, const float* s, std::size_t n) {
    __m256 acc = _mm256_setzero_ps();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) acc = _mm256_fmadd_ps(_mm256_loadu_ps(b + i), _mm256_loadu_ps(s + i), acc);
    float total = sum(acc);
    for (; i < n; ++i) total += b[i] * s[i];
    return total;
}

// Weight rows unpacked for the tiles: for each 64-value half of a 128-value chunk and each of a
// block's rows, its low nibbles and its high nibbles as bytes, two vectors in a row. A row is
// unpacked once for every token of the step, so the tiles spend their arithmetic on the dot
// products alone.
constexpr std::size_t unpackedVectors = 2;

// Storage for unpacked rows: a vector of __m256i would drop the type's alignment.
struct alignas(32) Unpacked {
    std::uint8_t bytes[32];
};

template <int R>
MURMURLINE_KERNEL_TARGET void unpackRows(const QuantizedMatrix& w, std::size_t r0, __m256i* out) {
    const std::size_t halves = w.cols / 64;
    const __m256i mask = _mm256_set1_epi8(0x0f);
    for (int r = 0; r < R; ++r) {
        const std::uint8_t* row = w.row(r0 + r);
        for (std::size_t h = 0; h < halves; ++h) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + h * 32));
            __m256i* at = out + (h * R + r) * unpackedVectors;
            _mm256_store_si256(at, _mm256_and_si256(v, mask));
            _mm256_store_si256(at + 1, _mm256_and_si256(_mm256_srli_epi16(v, 4), mask));
        }
    }
}

// R unpacked weight rows against one activation row, for the odd row a block leaves. The
// product of a weight row's and the activation row's group scales is taken for eight groups in
// one multiplication and put in a small table, so that each group's integer sums meet their
// scale in one broadcast from it. Groups wider than 64 values add their halves' integer sums
// first, and take their scale once.
template <int R, bool Groups64>
MURMURLINE_KERNEL_TARGET void tile(const QuantizedMatrix& w, const QuantizedActivations& x, const __m256i* unpacked,
                                   const float* scales, const float* biases, std::size_t r0, std::size_t m0,
                                   float* y, std::size_t ldy) {
    const std::size_t groupCount = w.groups();
    const std::size_t halvesPerGroup = Groups64 ? 1 : w.groupSize / 64;
    __m256 acc[R];
    for (int r = 0; r < R; ++r) acc[r] = _mm256_setzero_ps();
    const std::int8_t* xv = x.values(m0);
    const float* xs = x.scales(m0);
    alignas(32) float factors[R][8];
    for (std::size_t g0 = 0; g0 < groupCount; g0 += 8) {
        const std::size_t groups = std::min<std::size_t>(8, groupCount - g0);
        if (groups == 8) {
            const __m256 activationScales = _mm256_loadu_ps(xs + g0);
            for (int r = 0; r < R; ++r)
                _mm256_store_ps(factors[r],
                                _mm256_mul_ps(_mm256_loadu_ps(scales + r * groupCount + g0), activationScales));
        } else {
            for (int r = 0; r < R; ++r)
                for (std::size_t g = 0; g < groups; ++g)
                    factors[r][g] = scales[r * groupCount + g0 + g] * xs[g0 + g];
        }
        for (std::size_t g = 0; g < groups; ++g) {
            __m256i d[R];
            for (int r = 0; r < R; ++r) d[r] = _mm256_setzero_si256();
            for (std::size_t half = 0; half < halvesPerGroup; ++half) {
                // Half `value / 64` of the row: its low nibbles meet the even activations of
                // its 128-value chunk and its high nibbles the odd ones.
                const std::size_t value = ((g0 + g) * halvesPerGroup + half) * 64;
                const std::size_t at = value / 128 * 128 + (value % 128) / 2;
                const __m256i xe = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xv + at));
                const __m256i xo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xv + at + 64));
                const __m256i* u = unpacked + value / 64 * R * unpackedVectors;
                for (int r = 0; r < R; ++r)
                    d[r] = _mm256_add_epi32(d[r], dot(_mm256_load_si256(u + r * unpackedVectors),
                                                      _mm256_load_si256(u + r * unpackedVectors + 1), xe, xo));
            }
            for (int r = 0; r < R; ++r)
                acc[r] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(d[r]), _mm256_broadcast_ss(&factors[r][g]), acc[r]);
        }
    }
    for (int r = 0; r < R; ++r)
        y[m0 * ldy + r0 + r] = sum(acc[r]) + biasDot(biases + r * groupCount, x.sums(m0), groupCount);
}

// One 64-value half of two activation rows (their even values at a0 and a1, the odd ones 64
// bytes on) against R unpacked weight rows: the integer sums go to d0 and d1, or are added to
// them.
template <int R, bool Add>
MURMURLINE_KERNEL_TARGET inline void pairHalf(const __m256i* u, const std::int8_t* a0, const std::int8_t* a1,
                                              __m256i* d0, __m256i* d1) {
    const __m256i xe0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a0));
    const __m256i xo0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a0 + 64));
    const __m256i xe1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a1));
    const __m256i xo1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a1 + 64));
    for (int r = 0; r < R; ++r) {
        const __m256i wl = _mm256_load_si256(u + r * unpackedVectors);
        const __m256i wh = _mm256_load_si256(u + r * unpackedVectors + 1);
        const __m256i p0 = dot(wl, wh, xe0, xo0);
        const __m256i p1 = dot(wl, wh, xe1, xo1);
        d0[r] = Add ? _mm256_add_epi32(d0[r], p0) : p0;
        d1[r] = Add ? _mm256_add_epi32(d1[r], p1) : p1;
    }
}

// A group's integer sums of two activation rows interleaved, lanes added in pairs, converted
// and scaled into the accumulators.
template <int R>
MURMURLINE_KERNEL_TARGET inline void pairScale(const __m256i* d0, const __m256i* d1, const float (*factors)[8][2],
                                               std::size_t g, __m256* acc) {
    for (int r = 0; r < R; ++r) {
        const __m256i both = _mm256_add_epi32(_mm256_unpacklo_epi32(d0[r], d1[r]),
                                              _mm256_unpackhi_epi32(d0[r], d1[r]));
        double pair;
        std::memcpy(&pair, factors[r][g], sizeof pair);
        acc[r] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(both), _mm256_castpd_ps(_mm256_set1_pd(pair)), acc[r]);
    }
}

// Two activation rows at a time. A weight row's integer sums for both rows are interleaved
// and their lanes added in pairs before they meet the scales, so that one conversion and one
// multiply-add serve the two rows, and one accumulator holds them both (even lanes the first
// row, odd lanes the second). Per weight row and group, two unpacks and an addition, which
// can run beside the dot products, replace a conversion and a multiply-add, which compete
// with them; and with half the accumulators the whole tile stays in registers.
template <int R, bool Groups64>
MURMURLINE_KERNEL_TARGET void pairTile(const QuantizedMatrix& w, const QuantizedActivations& x,
                                       const __m256i* unpacked, const float* scales, const float* biases,
                                       std::size_t r0, std::size_t m0, float* y, std::size_t ldy) {
    const std::size_t groupCount = w.groups();
    const std::size_t halvesPerGroup = Groups64 ? 1 : w.groupSize / 64;
    __m256 acc[R];
    for (int r = 0; r < R; ++r) acc[r] = _mm256_setzero_ps();
    const std::int8_t* xv0 = x.values(m0);
    const std::int8_t* xv1 = x.values(m0 + 1);
    const float* xs0 = x.scales(m0);
    const float* xs1 = x.scales(m0 + 1);
    // Per row and group, the two activation rows' factors side by side: one 64-bit broadcast
    // spreads them over the lanes their interleaved sums take.
    alignas(32) float factors[R][8][2];
    for (std::size_t g0 = 0; g0 < groupCount; g0 += 8) {
        const std::size_t groups = std::min<std::size_t>(8, groupCount - g0);
        if (groups == 8) {
            const __m256 s0 = _mm256_loadu_ps(xs0 + g0);
            const __m256 s1 = _mm256_loadu_ps(xs1 + g0);
            for (int r = 0; r < R; ++r) {
                const __m256 ws = _mm256_loadu_ps(scales + r * groupCount + g0);
                const __m256 a = _mm256_mul_ps(ws, s0);
                const __m256 b = _mm256_mul_ps(ws, s1);
                const __m256 lo = _mm256_unpacklo_ps(a, b);  // groups 0, 1 | 4, 5
                const __m256 hi = _mm256_unpackhi_ps(a, b);  // groups 2, 3 | 6, 7
                _mm256_store_ps(factors[r][0], _mm256_permute2f128_ps(lo, hi, 0x20));
                _mm256_store_ps(factors[r][4], _mm256_permute2f128_ps(lo, hi, 0x31));
            }
        } else {
            for (int r = 0; r < R; ++r)
                for (std::size_t g = 0; g < groups; ++g) {
                    factors[r][g][0] = scales[r * groupCount + g0 + g] * xs0[g0 + g];
                    factors[r][g][1] = scales[r * groupCount + g0 + g] * xs1[g0 + g];
                }
        }
        // Halves come in 128-value chunks: the first at the chunk's start, the second 32
        // bytes on, each with its odd values 64 bytes after its even ones.
        const std::size_t firstHalf = g0 * halvesPerGroup;
        const __m256i* u = unpacked + firstHalf * R * unpackedVectors;
        const std::int8_t* c0 = xv0 + firstHalf / 2 * 128;
        const std::int8_t* c1 = xv1 + firstHalf / 2 * 128;
        constexpr std::size_t halfVectors = R * unpackedVectors;
        if constexpr (Groups64) {
            // Rows are whole 128-value chunks, so their groups of 64 come in pairs.
            for (std::size_t g = 0; g < groups; g += 2, u += 2 * halfVectors, c0 += 128, c1 += 128) {
                __m256i d0[R], d1[R];
                pairHalf<R, false>(u, c0, c1, d0, d1);
                pairScale<R>(d0, d1, factors, g, acc);
                pairHalf<R, false>(u + halfVectors, c0 + 32, c1 + 32, d0, d1);
                pairScale<R>(d0, d1, factors, g + 1, acc);
            }
        } else {
            for (std::size_t g = 0; g < groups; ++g) {
                __m256i d0[R], d1[R];
                for (int r = 0; r < R; ++r) d0[r] = d1[r] = _mm256_setzero_si256();
                for (std::size_t half = 0; half < halvesPerGroup;
                     half += 2, u += 2 * halfVectors, c0 += 128, c1 += 128) {
                    pairHalf<R, true>(u, c0, c1, d0, d1);
                    pairHalf<R, true>(u + halfVectors, c0 + 32, c1 + 32, d0, d1);
                }
                pairScale<R>(d0, d1, factors, g, acc);
            }
        }
    }
    for (int r = 0; r < R; ++r) {
        const __m128 q = _mm_add_ps(_mm256_castps256_ps128(acc[r]), _mm256_extractf128_ps(acc[r], 1));
        const __m128 h = _mm_add_ps(q, _mm_movehl_ps(q, q));
        y[m0 * ldy + r0 + r] = _mm_cvtss_f32(h) + biasDot(biases + r * groupCount, x.sums(m0), groupCount);
        y[(m0 + 1) * ldy + r0 + r] = _mm_cvtss_f32(_mm_movehdup_ps(h)) +
                                     biasDot(biases + r * groupCount, x.sums(m0 + 1), groupCount);
    }
}

MURMURLINE_KERNEL_TARGET inline __m256 widen(const std::uint16_t* bits) {
    const __m128i half = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bits));
    return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(half), 16));
}

// Decode: one activation row, bf16 parameters read in place, groups of 64 (one 32-byte load
// each); see the 512-bit kernel.
template <int R>
MURMURLINE_KERNEL_TARGET void gemvTile(const QuantizedMatrix& w, const QuantizedActivations& x, std::size_t r0,
                                       float* y) {
    const std::size_t groupCount = w.groups();
    const auto* scaleBits = static_cast<const std::uint16_t*>(w.scales);
    const auto* biasBits = static_cast<const std::uint16_t*>(w.biases);
    const __m256i mask = _mm256_set1_epi8(0x0f);
    const std::int8_t* xv = x.values(0);
    const std::uint8_t* rows[R];
    __m256 acc[R];
    for (int r = 0; r < R; ++r) {
        rows[r] = w.row(r0 + r);
        acc[r] = _mm256_setzero_ps();
    }
    const std::size_t ahead = 2 * R * (w.cols / 2);
    for (std::size_t g0 = 0; g0 < groupCount; g0 += 8) {
        const __m256 activationScales = _mm256_loadu_ps(x.scales(0) + g0);
        const __m256 activationSums = _mm256_loadu_ps(x.sums(0) + g0);
        __m256 factors[R];
        for (int r = 0; r < R; ++r) {
            const std::size_t at = (r0 + r) * groupCount + g0;
            factors[r] = _mm256_mul_ps(widen(scaleBits + at), activationScales);
            acc[r] = _mm256_fmadd_ps(widen(biasBits + at), activationSums, acc[r]);
        }
        for (int g = 0; g < 8; ++g) {
            // Group g0 + g: 64 values, half of a 128-value chunk of the activations.
            const std::size_t value = (g0 + g) * 64;
            const std::int8_t* xc = xv + value / 128 * 128 + (value % 128) / 2;
            const __m256i xe = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xc));
            const __m256i xo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xc + 64));
            const __m256i pick = _mm256_set1_epi32(g);
            for (int r = 0; r < R; ++r) {
                const std::uint8_t* at = rows[r] + value / 2;
                _mm_prefetch(reinterpret_cast<const char*>(at + ahead), _MM_HINT_T0);
                const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
                const __m256i d = dot(_mm256_and_si256(v, mask), _mm256_and_si256(_mm256_srli_epi16(v, 4), mask),
                                      xe, xo);
                acc[r] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(d), _mm256_permutevar8x32_ps(factors[r], pick), acc[r]);
            }
        }
    }
    for (int r = 0; r < R; ++r) y[r0 + r] = sum(acc[r]);
}

void gemvRows(const QuantizedMatrix& w, const QuantizedActivations& x, std::size_t rowBegin, std::size_t rowEnd,
              float* y) {
    std::size_t r = rowBegin;
    for (; r + 4 <= rowEnd; r += 4) gemvTile<4>(w, x, r, y);
    for (; r < rowEnd; ++r) gemvTile<1>(w, x, r, y);
}

// Rows unpacked at a time: their unpacked form (3 KB a row at 3072 values) stays in the
// second-level cache while every token block passes over it.
constexpr std::size_t rowBlock = 48;

template <int R, bool Groups64>
void matmulTiles(const QuantizedMatrix& w, const QuantizedActivations& x, std::size_t rowBegin, std::size_t rowEnd,
                 float* y, std::size_t ldy) {
    const std::size_t groupCount = w.groups();
    const std::size_t rowVectors = w.cols / 64 * unpackedVectors;
    thread_local std::vector<float> scales, biases;
    thread_local std::vector<Unpacked> storage;
    storage.resize(rowBlock * rowVectors);
    auto* unpacked = reinterpret_cast<__m256i*>(storage.data());
    for (std::size_t first = rowBegin; first < rowEnd; first += rowBlock) {
        const std::size_t last = std::min(rowEnd, first + rowBlock);
        scales.resize((last - first) * groupCount);
        biases.resize(scales.size());
        for (std::size_t r = first; r < last; ++r)
            w.rowParameters(r, scales.data() + (r - first) * groupCount, biases.data() + (r - first) * groupCount);
        for (std::size_t r = first; r < last;) {
            __m256i* u = unpacked + (r - first) * rowVectors;
            if (last - r >= std::size_t(R)) {
                unpackRows<R>(w, r, u);
                r += R;
            } else {
                unpackRows<1>(w, r, u);
                r += 1;
            }
        }
        for (std::size_t block = 0; block < x.count(); block += tokenBlock) {
            const std::size_t blockEnd = std::min(x.count(), block + tokenBlock);
            for (std::size_t r = first; r < last;) {
                const float* s = scales.data() + (r - first) * groupCount;
                const float* b = biases.data() + (r - first) * groupCount;
                const __m256i* u = unpacked + (r - first) * rowVectors;
                std::size_t m = block;
                if (last - r >= std::size_t(R)) {
                    for (; m + 2 <= blockEnd; m += 2) pairTile<R, Groups64>(w, x, u, s, b, r, m, y, ldy);
                    if (m < blockEnd) tile<R, Groups64>(w, x, u, s, b, r, m, y, ldy);
                    r += R;
                } else {
                    for (; m + 2 <= blockEnd; m += 2) pairTile<1, Groups64>(w, x, u, s, b, r, m, y, ldy);
                    if (m < blockEnd) tile<1, Groups64>(w, x, u, s, b, r, m, y, ldy);
                    r += 1;
                }
            }
        }
    }
}
