#pragma once

#include <cstdint>
#include <vector>

#include "Inference/Parakeet/ParakeetMatrix.h"
#include "Inference/Parakeet/ParakeetModel.h"

namespace murmurline {

class ComputePool;

// The FastConformer encoder: depthwise-striding subsampling, then conformer blocks of a
// macaron pair of feed-forward halves around relative-position self-attention and the
// convolution module. Stateless; one call encodes one window of features.
class ParakeetEncoder {
public:
    explicit ParakeetEncoder(const ParakeetModel& model) : model_(model) {}

    // The intermediate activations of one pass. A caller that keeps one across passes spares
    // every pass the allocation, zeroing and first touch of some sixty megabytes for a minute
    // of audio, which the layers would otherwise pay again and again. One pass at a time may
    // use it.
    struct Workspace {
        ParakeetMatrix normed, hidden, q, k, v, p, keysT, positionsT, valueSlices, context, expanded, mixed, positions;
        ParakeetQuantizedInput quantized, quantizedPositions;
        // The split position projection's inputs, and its two halves' outputs.
        ParakeetMatrix sines, cosines, sineProjection, cosineProjection;
        ParakeetQuantizedInput quantizedSines, quantizedCosines;
        // The int8 encoder's attention operands as bf16 pairs, where the processor has them.
        std::vector<std::uint32_t> keyPairs, positionPairs, valuePairs;
    };

    // frames × dModel for feature frames × features.
    ParakeetMatrix encode(const ParakeetMatrix& features, ComputePool& pool) const;
    ParakeetMatrix encode(const ParakeetMatrix& features, ComputePool& pool, Workspace& workspace) const;

    // The subsampled input of the first block, exposed for the reference comparison.
    ParakeetMatrix subsample(const ParakeetMatrix& features, ComputePool& pool) const;
    // `layer`'s projections of the relative positions frames - 1 down to -(frames - 1), as its
    // attention reads them; exposed for the tests.
    ParakeetMatrix projectedPositions(const ParakeetModel::EncoderLayer& layer, int frames, ComputePool& pool) const;

private:
    ParakeetMatrix subsample(const ParakeetMatrix& features, ComputePool& pool, Workspace& ws) const;
    // The position encodings every layer projects, in the form its projection reads them.
    void encodePositions(int frames, Workspace& ws, ComputePool& pool) const;
    // `prepared`: the previous block left this one's first normalized input in the workspace,
    // as it does when `next` has int8 weights.
    void block(const ParakeetModel::EncoderLayer& layer, const ParakeetModel::EncoderLayer* next, bool prepared,
               ParakeetMatrix& x, Workspace& ws, ComputePool& pool) const;
    // Each adds its module's output to the residual stream x.
    void selfAttention(const ParakeetModel::EncoderLayer& layer, ParakeetMatrix& x, Workspace& ws,
                       ComputePool& pool) const;
    // The scores and weighted values of selfAttention from its projections, into ws.context:
    // in floats, or in bf16 pairs.
    void attendFloats(const ParakeetModel::EncoderLayer& layer, int frames, Workspace& ws, ComputePool& pool) const;
    void attendPairs(const ParakeetModel::EncoderLayer& layer, int frames, Workspace& ws, ComputePool& pool) const;
    void convolution(const ParakeetModel::EncoderLayer& layer, ParakeetMatrix& x, Workspace& ws,
                     ComputePool& pool) const;

    const ParakeetModel& model_;
};

}  // namespace murmurline
