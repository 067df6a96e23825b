#pragma once

#include <vector>

#include "Inference/Parakeet/ParakeetMatrix.h"
#include "Inference/Parakeet/ParakeetModel.h"

namespace murmurline {

class ComputePool;

// The prediction network's recurrent state: hidden and cell vectors of every LSTM layer.
// A fresh state (all zero) starts each recognition.
struct ParakeetDecoderState {
    explicit ParakeetDecoderState(int layers = 0, int hidden = 0)
        : layers(layers),
          hidden(static_cast<std::size_t>(layers) * hidden, 0.0f),
          cell(static_cast<std::size_t>(layers) * hidden, 0.0f) {}

    int layers;
    std::vector<float> hidden;
    std::vector<float> cell;
};

// Greedy token-and-duration decoding: at each encoder frame the joint network picks a token
// (or blank) and how many frames to advance; a frame emits at most the configured number of
// symbols before decoding moves on.
class ParakeetDecoder {
public:
    explicit ParakeetDecoder(const ParakeetModel& model) : model_(model) {}

    int layerCount() const { return model_.config.decoder.predRnnLayers; }
    ParakeetDecoderState freshState() const {
        return ParakeetDecoderState(layerCount(), model_.config.decoder.predHidden);
    }

    // Token ids (blank excluded) for encoder frames × dModel.
    std::vector<int> decode(const ParakeetMatrix& encoded, ParakeetDecoderState& state, ComputePool& pool) const;

private:
    // Runs the LSTM on one token's embedding (blank reads as the zero vector), writing the
    // new state into `next` and the top layer's output into `output`.
    void predict(int token, const ParakeetDecoderState& state, ParakeetDecoderState& next, std::vector<float>& output,
                 ComputePool& pool) const;

    const ParakeetModel& model_;
};

}  // namespace murmurline
