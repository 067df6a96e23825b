#pragma once

// The per-instruction-set bodies behind quantizedMatmulRows. Each is compiled with its own
// function-level target attributes, so only the dispatcher decides which one may run.

#include <cstddef>

#include "Inference/Qwen3/QuantizedActivations.h"
#include "Inference/Qwen3/QuantizedMatrix.h"

namespace murmurline::kernels {

void matmulScalar(const QuantizedMatrix& w, const QuantizedActivations& x, std::size_t rowBegin,
                  std::size_t rowEnd, float* y, std::size_t ldy);
void matmulAvx2(const QuantizedMatrix& w, const QuantizedActivations& x, std::size_t rowBegin,
                std::size_t rowEnd, float* y, std::size_t ldy);
void matmulAvxVnni(const QuantizedMatrix& w, const QuantizedActivations& x,
                   std::size_t rowBegin, std::size_t rowEnd, float* y, std::size_t ldy);
void matmulAvx512Bw(const QuantizedMatrix& w, const QuantizedActivations& x,
                    std::size_t rowBegin, std::size_t rowEnd, float* y, std::size_t ldy);
void matmulAvx512Vnni(const QuantizedMatrix& w, const QuantizedActivations& x,
                      std::size_t rowBegin, std::size_t rowEnd, float* y, std::size_t ldy);
// One activation row (decode) on 256-bit vectors: groups of 64, bf16 parameters, rows of
// whole 512-value blocks.
bool gemv256Supports(const QuantizedMatrix& w) noexcept;
void gemvAvx2(const QuantizedMatrix& w, const QuantizedActivations& x, std::size_t rowBegin,
              std::size_t rowEnd, float* y);
void gemvAvxVnni(const QuantizedMatrix& w, const QuantizedActivations& x, std::size_t rowBegin,
                 std::size_t rowEnd, float* y);
// One activation row (decode), for the layout of the model we ship: groups of 64, bf16
// parameters, rows of whole 1024-value windows.
bool gemv512Supports(const QuantizedMatrix& w) noexcept;
void gemvAvx512Bw(const QuantizedMatrix& w, const QuantizedActivations& x, std::size_t rowBegin,
                  std::size_t rowEnd, float* y);
void gemvAvx512Vnni(const QuantizedMatrix& w, const QuantizedActivations& x,
                    std::size_t rowBegin, std::size_t rowEnd, float* y);

}  // namespace murmurline::kernels
