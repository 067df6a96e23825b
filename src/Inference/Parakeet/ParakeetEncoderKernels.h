#pragma once

#include <cstddef>
#include <span>

#include "Inference/Parakeet/ParakeetModel.h"

namespace murmurline::ParakeetEncoderKernels {

// The encoder's element-wise kernels, at the width the attention kernels take (the widest
// vectors of bestInstructionSet(), else plain loops); every width computes the same values up
// to rounding.

// o = the layer norm of in[0, n) (o may be in).
void layerNormRow(const float* in, std::size_t n, const ParakeetModel::LayerNorm& norm, float* o);

// Output rows [t0, t1) of a 3×3 convolution with stride 2 and padding 1 over time ×
// frequency, channels last, into `out` (row t0 first). `in` holds the input rows from
// `inFirst` on, of `frames` in all. Depthwise when `depthwise`; otherwise the input has a
// single channel and the output goes through ReLU.
void convolveRows(const float* in, int inFirst, int frames, int bins, int channels, bool depthwise,
                  const float* weight, const float* bias, int t0, int t1, float* out);

// v[c] = max(v[c] + bias[c], 0) for c < n; bias may be empty for zeros.
void biasAndRelu(float* v, std::span<const float> bias, int n);

// g[c] = a[c] · sigmoid(a[d + c]) for c < d.
void gatedLinearUnit(const float* a, int d, float* g);

// One output frame of the depthwise convolution over time, then SiLU. `taps` holds the
// kernel's rows of gated input, null where the kernel reaches past either end.
void depthwiseFrame(const float* const* taps, int kernel, const float* weight, const float* bias, int d, float* o);

}  // namespace murmurline::ParakeetEncoderKernels
