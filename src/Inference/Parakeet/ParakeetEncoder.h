#pragma once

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

    // frames × dModel for feature frames × features.
    ParakeetMatrix encode(const ParakeetMatrix& features, ComputePool& pool) const;

    // The subsampled input of the first block, exposed for the reference comparison.
    ParakeetMatrix subsample(const ParakeetMatrix& features, ComputePool& pool) const;

private:
    void block(const ParakeetModel::EncoderLayer& layer, ParakeetMatrix& x, const ParakeetMatrix& positions,
               ComputePool& pool) const;
    void selfAttention(const ParakeetModel::EncoderLayer& layer, const ParakeetMatrix& input,
                       const ParakeetMatrix& positions, ParakeetMatrix& out, ComputePool& pool) const;
    void convolution(const ParakeetModel::EncoderLayer& layer, const ParakeetMatrix& input, ParakeetMatrix& out,
                     ComputePool& pool) const;

    const ParakeetModel& model_;
};

}  // namespace murmurline
