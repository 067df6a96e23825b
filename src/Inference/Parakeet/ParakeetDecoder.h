#pragma once

#include <cstdint>
#include <functional>
#include <span>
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

// One decoding step's choice: a token (the blank included) and an index into the model's
// durations.
struct ParakeetDecoderChoice {
    int token = 0;
    int durationIndex = 0;
};

// Chooses each step of one recognition from the joint network's logits: those of the tokens
// (the blank last) and those of the durations, at encoder frame `frame`. Stateful: one picker
// serves one recognition.
using ParakeetTokenPicker = std::function<ParakeetDecoderChoice(
    std::int64_t frame, std::span<const float> tokenLogits, std::span<const float> durationLogits)>;
// Makes the picker of one recognition of `frames` encoder frames. Empty means the greedy
// choice, the greatest logit of each kind.
using ParakeetTokenPickerFactory =
    std::function<ParakeetTokenPicker(const ParakeetConfig& config, std::int64_t frames)>;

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

    // Token ids (blank excluded) for encoder frames × dModel. `picker`, when given, makes each
    // step's choice in place of the greedy one.
    std::vector<int> decode(const ParakeetMatrix& encoded, ParakeetDecoderState& state, ComputePool& pool,
                            const ParakeetTokenPicker& picker = {}) const;

private:
    // Runs the LSTM on one token's embedding (blank reads as the zero vector), writing the
    // new state into `next` and the top layer's output into `output`.
    void predict(int token, const ParakeetDecoderState& state, ParakeetDecoderState& next, std::vector<float>& output,
                 ComputePool& pool) const;

    const ParakeetModel& model_;
};

}  // namespace murmurline
