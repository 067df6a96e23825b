#pragma once

#include <cstddef>
#include <cstdint>

#include "Inference/Core/InstructionSet.h"

namespace murmurline {

// Int8 matrix products for the encoder's linear layers.
//
// Weights are quantized symmetrically per output channel and stored in tiles of 16 output
// rows by 4 inputs (64 bytes: row r's four inputs at bytes 4r..4r+3), tiles ordered by row
// block, then by input group; rows and inputs are zero-padded to multiples of 16 and 4.
// Activations are quantized per row to unsigned bytes with an offset of 128, the form the
// VNNI instructions multiply; the offset is removed with the weight rows' sums.
namespace ParakeetInt8Kernels {

inline constexpr int rowBlock = 16;
inline constexpr int inputGroup = 4;

// One kernel per processor class (InstructionSet): plain AVX2 and AVX-512 without VNNI
// multiply bytes with vpmaddubsw, AVX-VNNI and AVX-512 VNNI with vpdpbusd, and the tile class
// with tdpbusd. The fastest is the latest class the processor runs (bestInstructionSet(), so
// MURMURLINE_MAX_ISA caps it).

// Whether the kernel first rewrites the activations in a form of its own (magnitudes and
// signs), at every call: it is best given few calls, each with many channels.
inline bool rewritesActivations(InstructionSet kernel) {
    return kernel == InstructionSet::avx2 || kernel == InstructionSet::avx512Bw;
}

inline int paddedRows(int rows) { return (rows + rowBlock - 1) / rowBlock * rowBlock; }
inline int paddedInputs(int inputs) { return (inputs + inputGroup - 1) / inputGroup * inputGroup; }
// Where weight (n, k) lies among the packed bytes of a matrix with `in` inputs.
inline std::size_t packedOffset(int in, int n, int k) {
    return (static_cast<std::size_t>(n / rowBlock) * (paddedInputs(in) / inputGroup) + k / inputGroup) * rowBlock *
               inputGroup +
           (n % rowBlock) * inputGroup + k % inputGroup;
}

// w is out × in row-major. packed holds paddedRows(out) × paddedInputs(in) bytes, scales
// `out` floats, sums paddedRows(out) integers.
void quantizeWeights(const float* w, int out, int in, std::int8_t* packed, float* scales, std::int32_t* sums);

// x is rows × in (row stride ldx); q gets rows × paddedInputs(in) bytes, scales `rows`. Every
// kernel gives the same bytes; without one, the fastest this processor runs.
void quantizeActivations(const float* x, int rows, int in, std::size_t ldx, std::uint8_t* q, float* scales);
void quantizeActivations(InstructionSet kernel, const float* x, int rows, int in, std::size_t ldx, std::uint8_t* q,
                         float* scales);

struct Weights {
    int out = 0;
    int in = 0;
    const std::int8_t* packed = nullptr;
    const float* scales = nullptr;
    const std::int32_t* sums = nullptr;
};

// What a product does with each finished value v, so that the element-wise step after a
// layer costs no pass of its own.
enum class Epilogue {
    store,       // y = v
    silu,        // y = v · sigmoid(v)
    accumulate,  // y += scale · v (a residual connection)
};

// v[r][n] = xScale[r] * wScale[n] * Σk x[r][k] w[n][k] + bias[n] for rows [0, rows) and output
// channels [nBegin, nEnd), finished into y by `epilogue`; nBegin must be a multiple of
// rowBlock. bias may be null. When q holds `readableRows` rows (more than `rows`), the tile
// kernel loads the last rows as whole blocks rather than in a pass of their own; what those
// extra rows hold does not matter, and nothing is stored for them.
void multiply(InstructionSet kernel, const std::uint8_t* q, const float* xScales, int rows, const Weights& w,
              const float* bias, float* y, std::size_t ldy, int nBegin, int nEnd,
              Epilogue epilogue = Epilogue::store, float scale = 1.0f, int readableRows = 0);

// The rows to allocate for `rows` rows of activations, so that the tile kernel can take every
// block of them in pairs.
inline int paddedActivationRows(int rows) { return (rows + 2 * rowBlock - 1) / (2 * rowBlock) * (2 * rowBlock); }

}  // namespace ParakeetInt8Kernels

}  // namespace murmurline
