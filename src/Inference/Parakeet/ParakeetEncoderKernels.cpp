/*
 * Does the encoder's row-by-row arithmetic in 512-bit, 256-bit and plain forms, and picks one at
 * run time. The public functions at the end switch on one cached width, which keeps instructions
 * the processor lacks from being reached although they are compiled in. Layer norm, the gated
 * linear unit and the depthwise frame share one source, included twice over different lane types.
 * The strided convolution has its own 512-bit form, and a plain loop that also serves 256 bits by
 * inlining. Apart from the cached width there is no state: callers own the buffers, so separate
 * output ranges can be computed independently.
 */
#include "Inference/Parakeet/ParakeetEncoderKernels.h"

#include <algorithm>
#include <cmath>

#include "Inference/Core/InstructionSet.h"
#include "Inference/Core/SimdLanes256.h"
#include "Inference/Core/SimdLanes512.h"
#include "Inference/Parakeet/ParakeetVectorMath.h"

namespace murmurline::ParakeetEncoderKernels {

namespace {

// Added to the variance under the square root. A constant row has variance 0, and its scale
// becomes 1 / sqrt(1e-5), about 316, instead of a division by zero.
constexpr float layerNormEpsilon = 1e-5f;

// The element-wise steps take the attention kernels' width.
int elementBits() {
    // A function-local static is initialized once, even when several threads make the first call
    // together, so the width cannot change between rows.
    static const int bits = bestVectorBits();
    return bits;
}

// Both sums run over the whole row before anything is written, which is what lets o be in. They
// are kept in double so that long rows lose little to rounding. The variance divides by n, not n -
// 1: {1, 3} has mean 2 and variance 1, and gives about -1 and 1 before weight and bias.
void layerNormRowScalar(const float* in, std::size_t n, const ParakeetModel::LayerNorm& norm, float* o) {
    double sum = 0.0;
    for (std::size_t c = 0; c < n; ++c) sum += in[c];
    const double mean = sum / n;
    double squares = 0.0;
    for (std::size_t c = 0; c < n; ++c) squares += (in[c] - mean) * (in[c] - mean);
    const float inverse = static_cast<float>(1.0 / std::sqrt(squares / n + layerNormEpsilon));
    for (std::size_t c = 0; c < n; ++c)
        o[c] = (in[c] - static_cast<float>(mean)) * inverse * norm.weight[c] + norm.bias[c];
}

// The convolution of convolveRows as plain loops, which the compiler vectorizes for the target
// of the function it is inlined into.
[[gnu::always_inline]] inline void convolveRowsLoop(const float* in, int inFirst, int frames, int bins,
                                                    int channels, bool depthwise, const float* weight,
                                                    const float* bias, int t0, int t1, float* out) {
    // Stride 2 with padding 1 centres an output on every even bin, so the count is half the bins
    // rounded up: 80 bins give 40, 5 bins give 3.
    const int ob = (bins - 1) / 2 + 1, inChannels = depthwise ? channels : 1;
    for (int t = t0; t < t1; ++t)
        for (int f = 0; f < ob; ++f) {
            // Rows are placed relative to t0, so `out` holds just this range and the channels of
            // one position lie next to each other.
            float* o = out + (static_cast<std::size_t>(t - t0) * ob + f) * channels;
            for (int c = 0; c < channels; ++c) o[c] = bias[c];
            for (int kt = 0; kt < 3; ++kt) {
                // Output row 0 reads input rows -1, 0 and 1. Row -1 is skipped, which equals
                // padding with zeros. The test is against the whole input's `frames`, while the
                // address below is relative to `inFirst`.
                const int it = 2 * t - 1 + kt;
                if (it < 0 || it >= frames) continue;
                for (int kf = 0; kf < 3; ++kf) {
                    const int jf = 2 * f - 1 + kf;
                    if (jf < 0 || jf >= bins) continue;
                    const float* src = in + (static_cast<std::size_t>(it - inFirst) * bins + jf) * inChannels;
                    // Weights are stored tap by tap with all channels of a tap together, so the
                    // innermost loop walks consecutive memory.
                    const float* w = weight + static_cast<std::size_t>(kt * 3 + kf) * channels;
                    if (depthwise)
                        for (int c = 0; c < channels; ++c) o[c] += w[c] * src[c];
                    else
                        for (int c = 0; c < channels; ++c) o[c] += w[c] * src[0];
                }
            }
            // Waits until all nine taps are summed, since clamping a partial sum would change the
            // result. The depthwise output stays signed.
            if (!depthwise)
                for (int c = 0; c < channels; ++c) o[c] = std::max(o[c], 0.0f);
        }
}

// `Positions` consecutive output positions of one output row from f0, 64 channels at a time
// with the sums in registers through all nine taps: each tap's weights load once for every
// position. Several positions are only taken where every tap of every one of them is inside
// the input; a single position checks its own.
template <int Positions, bool Depthwise>
__attribute__((target("avx512f"), always_inline)) inline void convolvePositions512(
    const float* in, int inFirst, int frames, int bins, int channels, const float* weight, const float* bias, int t,
    int f0, float* out) {
    const int inChannels = Depthwise ? channels : 1;
    for (int c0 = 0; c0 < channels; c0 += 64) {
        __mmask16 mask[4];
        // With 70 channels the second block asks for 6, -10, -26 and -42 lanes, so firstLanes has
        // to give a full mask from 16 up and an empty one from 0 down. Masked loads and stores
        // leave the other lanes' memory untouched, so no scalar tail is needed.
        for (int j = 0; j < 4; ++j) mask[j] = simd::Lanes512::firstLanes(channels - c0 - 16 * j);
        // Four positions need 16 accumulators, and with four weight vectors and one input that
        // makes 21 of the 32 AVX-512 registers, so the sums need not spill to memory.
        __m512 acc[Positions][4];
        for (int j = 0; j < 4; ++j) {
            const __m512 b = _mm512_maskz_loadu_ps(mask[j], bias + c0 + 16 * j);
            for (int p = 0; p < Positions; ++p) acc[p][j] = b;
        }
        for (int kt = 0; kt < 3; ++kt) {
            const int it = 2 * t - 1 + kt;
            // The edge in time is the same for every position of the row, so one test here serves
            // them all. Only the edge in frequency depends on the position.
            if (it < 0 || it >= frames) continue;
            const float* row = in + static_cast<std::size_t>(it - inFirst) * bins * inChannels;
            for (int kf = 0; kf < 3; ++kf) {
                const float* w = weight + static_cast<std::size_t>(kt * 3 + kf) * channels + c0;
                __m512 wv[4];
                for (int j = 0; j < 4; ++j) wv[j] = _mm512_maskz_loadu_ps(mask[j], w + 16 * j);
                for (int p = 0; p < Positions; ++p) {
                    const int jf = 2 * (f0 + p) - 1 + kf;
                    if (Positions == 1 && (jf < 0 || jf >= bins)) continue;
                    const float* src = row + static_cast<std::size_t>(jf) * inChannels;
                    if constexpr (Depthwise) {
                        for (int j = 0; j < 4; ++j) {
                            const __m512 x = _mm512_maskz_loadu_ps(mask[j], src + c0 + 16 * j);
                            acc[p][j] = _mm512_fmadd_ps(wv[j], x, acc[p][j]);
                        }
                    } else {
                        // The single input channel feeds every output channel, so its one value is
                        // broadcast against all the weights of the tap.
                        const __m512 x = _mm512_set1_ps(src[0]);
                        for (int j = 0; j < 4; ++j) acc[p][j] = _mm512_fmadd_ps(wv[j], x, acc[p][j]);
                    }
                }
            }
        }
        for (int p = 0; p < Positions; ++p)
            for (int j = 0; j < 4; ++j) {
                const __m512 v = Depthwise ? acc[p][j] : _mm512_max_ps(acc[p][j], _mm512_setzero_ps());
                _mm512_mask_storeu_ps(out + static_cast<std::size_t>(p) * channels + c0 + 16 * j, mask[j], v);
            }
    }
}

// The convolution above for AVX-512, four output positions at a time inside each row.
template <bool Depthwise>
__attribute__((target("avx512f"))) void convolveRowsWith512(const float* in, int inFirst, int frames, int bins,
                                                            int channels, const float* weight, const float* bias,
                                                            int t0, int t1, float* out) {
    constexpr int block = 4;
    const int ob = (bins - 1) / 2 + 1;
    // Positions from 1 up to `inside` read taps 2f - 1 .. 2f + 1, all inside the row.
    const int inside = (bins - 2) / 2;
    for (int t = t0; t < t1; ++t) {
        float* o = out + static_cast<std::size_t>(t - t0) * ob * channels;
        int f = 0;
        convolvePositions512<1, Depthwise>(in, inFirst, frames, bins, channels, weight, bias, t, f, o);
        // Position 0 reads bin -1 and therefore went alone. With 80 bins `inside` is 39: blocks
        // start at 1, 5 and so on to 33 and cover positions up to 36, and the loop below takes 37
        // to 39 singly. With 81 bins position 40 would read bin 81, and the single form skips that
        // tap.
        for (++f; f + block - 1 <= inside; f += block)
            convolvePositions512<block, Depthwise>(in, inFirst, frames, bins, channels, weight, bias, t, f,
                                                   o + static_cast<std::size_t>(f) * channels);
        for (; f < ob; ++f)
            convolvePositions512<1, Depthwise>(in, inFirst, frames, bins, channels, weight, bias, t, f,
                                               o + static_cast<std::size_t>(f) * channels);
    }
}

__attribute__((target("avx512f"))) void convolveRows512(const float* in, int inFirst, int frames, int bins,
                                                        int channels, bool depthwise, const float* weight,
                                                        const float* bias, int t0, int t1, float* out) {
    // Turns the run-time flag into a template argument here, once per call, so that the loops over
    // taps carry no branch on it.
    if (depthwise)
        convolveRowsWith512<true>(in, inFirst, frames, bins, channels, weight, bias, t0, t1, out);
    else
        convolveRowsWith512<false>(in, inFirst, frames, bins, channels, weight, bias, t0, t1, out);
}

// And for AVX2, eight wide.
__attribute__((target("avx2,fma"))) void convolveRows256(const float* in, int inFirst, int frames, int bins,
                                                         int channels, bool depthwise, const float* weight,
                                                         const float* bias, int t0, int t1, float* out) {
    convolveRowsLoop(in, inFirst, frames, bins, channels, depthwise, weight, bias, t0, t1, out);
}

// Forced inline so that the loop is compiled anew with the instructions of each caller's target.
// As an ordinary call it would keep the baseline ones.
[[gnu::always_inline]] inline void biasAndReluLoop(float* v, const float* bias, int n) {
    for (int c = 0; c < n; ++c) v[c] = std::max(v[c] + bias[c], 0.0f);
}

__attribute__((target("avx512f"))) void biasAndRelu512(float* v, const float* bias, int n) {
    biasAndReluLoop(v, bias, n);
}

__attribute__((target("avx2,fma"))) void biasAndRelu256(float* v, const float* bias, int n) {
    biasAndReluLoop(v, bias, n);
}

// `a` holds 2d values, the signal first and its gates after it. A gate of 0 passes half the
// signal, since sigmoid(0) is 0.5.
void gatedLinearUnitScalar(const float* a, int d, float* g) {
    for (int c = 0; c < d; ++c) g[c] = a[c] * ParakeetVectorMath::sigmoid(a[d + c]);
}

void depthwiseFrameScalar(const float* const* taps, int kernel, const float* weight, const float* bias, int d,
                          float* o) {
    for (int c = 0; c < d; ++c) o[c] = bias[c];
    for (int k = 0; k < kernel; ++k) {
        // A null row counts as zeros. The weight row is found from k itself, so skipping a tap
        // does not shift the weights of the others.
        if (!taps[k]) continue;
        const float* w = weight + static_cast<std::size_t>(k) * d;
        for (int c = 0; c < d; ++c) o[c] += w[c] * taps[k][c];
    }
    // SiLU is not linear, so it can only be applied once every tap has been added.
    for (int c = 0; c < d; ++c) o[c] = ParakeetVectorMath::silu(o[c]);
}

// The layer norm, the gated linear unit and the depthwise frame at each width: the form in
// ParakeetEncoderLanes.inc, compiled for that width over a `Vector` of its lanes.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f")
#endif
namespace wide512 {
// Lanes outside the mask come out as zero instead of a - b, so they add nothing when the result is
// summed. The namespace around it keeps this expansion of the shared source apart from the 256-bit
// one.
struct Vector : simd::Lanes512 {
    static Floats subInside(Mask mask, Floats a, Floats b) { return _mm512_maskz_sub_ps(mask, a, b); }
};
#include "Inference/Parakeet/ParakeetEncoderLanes.inc"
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
// AVX2 has no mask registers, so the mask is an integer vector with all bits set in the lanes to
// keep, and the bitwise and clears the others to zero.
struct Vector : simd::Lanes256 {
    static Floats subInside(Mask mask, Floats a, Floats b) {
        return _mm256_and_ps(_mm256_sub_ps(a, b), _mm256_castsi256_ps(mask));
    }
};
#include "Inference/Parakeet/ParakeetEncoderLanes.inc"
}  // namespace wide256
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

}  // namespace

void layerNormRow(const float* in, std::size_t n, const ParakeetModel::LayerNorm& norm, float* o) {
    switch (elementBits()) {
    case 512: wide512::layerNormRow(in, n, norm, o); break;
    case 256: wide256::layerNormRow(in, n, norm, o); break;
    default: layerNormRowScalar(in, n, norm, o); break;
    }
}

// An output row t depends only on input rows 2t - 1 to 2t + 1, so ranges can be computed apart.
// Rows 4 to 7 need input rows 7 to 15, and `inFirst` may then be as high as 7. Input rows outside
// [0, frames) need not be supplied.
void convolveRows(const float* in, int inFirst, int frames, int bins, int channels, bool depthwise,
                  const float* weight, const float* bias, int t0, int t1, float* out) {
    switch (elementBits()) {
    case 512: convolveRows512(in, inFirst, frames, bins, channels, depthwise, weight, bias, t0, t1, out); break;
    case 256: convolveRows256(in, inFirst, frames, bins, channels, depthwise, weight, bias, t0, t1, out); break;
    default: convolveRowsLoop(in, inFirst, frames, bins, channels, depthwise, weight, bias, t0, t1, out); break;
    }
}

void biasAndRelu(float* v, std::span<const float> bias, int n) {
    // An empty span has no element to read, so this case has to be settled before any kernel is
    // given its pointer.
    if (bias.empty()) {
        for (int c = 0; c < n; ++c) v[c] = std::max(v[c], 0.0f);
    } else if (elementBits() == 512) {
        biasAndRelu512(v, bias.data(), n);
    } else if (elementBits() == 256) {
        biasAndRelu256(v, bias.data(), n);
    } else {
        biasAndReluLoop(v, bias.data(), n);
    }
}

void gatedLinearUnit(const float* a, int d, float* g) {
    switch (elementBits()) {
    case 512: wide512::gatedLinearUnit(a, d, g); break;
    case 256: wide256::gatedLinearUnit(a, d, g); break;
    default: gatedLinearUnitScalar(a, d, g); break;
    }
}

void depthwiseFrame(const float* const* taps, int kernel, const float* weight, const float* bias, int d, float* o) {
    switch (elementBits()) {
    case 512: wide512::depthwiseFrame(taps, kernel, weight, bias, d, o); break;
    case 256: wide256::depthwiseFrame(taps, kernel, weight, bias, d, o); break;
    default: depthwiseFrameScalar(taps, kernel, weight, bias, d, o); break;
    }
}

}  // namespace murmurline::ParakeetEncoderKernels
