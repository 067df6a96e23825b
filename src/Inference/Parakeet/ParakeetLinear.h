#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Inference/Core/AlignedAllocator.h"
#include "Inference/Parakeet/ParakeetInt8Kernels.h"
#include "Inference/Parakeet/ParakeetMatrix.h"

namespace murmurline {

class ComputePool;

// Activations quantized once and shared by every layer that reads them (the query, key and
// value projections read the same normalized input).
struct ParakeetQuantizedInput {
    int rows = 0;
    int inputs = 0;
    // rows × paddedInputs(inputs) bytes, then rows of padding up to paddedActivationRows(rows).
    std::vector<std::uint8_t, CacheLineAllocator<std::uint8_t>> values;
    std::vector<float> scales;

    void resize(int rows, int inputs);
    void quantize(const ParakeetMatrix& x, ComputePool& pool);
    // The rows `values` holds, padding included: what the int8 products may load.
    int readableRows() const { return ParakeetInt8Kernels::paddedActivationRows(rows); }
};

// One linear layer y = x Wᵀ + b of the speech model, in float32 or with int8 weights per
// output channel.
class ParakeetLinear {
public:
    int inputs = 0;
    int outputs = 0;
    std::span<const float> weights;          // outputs × inputs, float32; empty when only int8 is kept
    std::span<const float> bias;             // empty when the layer has none
    ParakeetInt8Kernels::Weights quantized;  // packed == nullptr when the layer is float32

    bool isQuantized() const noexcept { return quantized.packed != nullptr; }

    // Quantizes `weights` into storage this layer owns.
    void quantizeInMemory();

    // The int8 layer that reads only the inputs first, first + 2, first + 4, …: the same
    // weights and channel scales, in storage of its own. For an input whose even and odd
    // entries are better fed apart (the sines and cosines of the position encodings).
    ParakeetLinear everyOtherInput(int first) const;

    // y (resized to x.rows() × outputs) from x, finished by `epilogue`; with `accumulate`, y
    // must already have that shape.
    using Epilogue = ParakeetInt8Kernels::Epilogue;
    void apply(const ParakeetMatrix& x, ParakeetMatrix& y, ComputePool& pool, Epilogue epilogue = Epilogue::store,
               float scale = 1.0f) const;
    void apply(const ParakeetQuantizedInput& x, ParakeetMatrix& y, ComputePool& pool,
               Epilogue epilogue = Epilogue::store, float scale = 1.0f) const;

    // Several int8 products as one parallel loop, for layers that read the same input or whose
    // outputs are needed together: one start and one wait instead of one per layer, and the
    // threads balance over all of their work.
    struct Product {
        const ParakeetLinear* layer;
        const ParakeetQuantizedInput* x;
        ParakeetMatrix* y;
        Epilogue epilogue = Epilogue::store;
        float scale = 1.0f;
    };
    static void applyAll(std::span<const Product> products, ComputePool& pool);

    static InstructionSet& kernel();  // the kernel every quantized layer uses

private:
    std::vector<std::int8_t, CacheLineAllocator<std::int8_t>> ownedPacked_;
    std::vector<float> ownedScales_;
    std::vector<std::int32_t> ownedSums_;
};

}  // namespace murmurline
