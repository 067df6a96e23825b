#pragma once

#include <span>
#include <utility>
#include <vector>

#include "Inference/Parakeet/ParakeetConfig.h"
#include "Inference/Parakeet/ParakeetMatrix.h"

namespace murmurline {

class ComputePool;

// The model's log-mel front end: pre-emphasis, a centred short-time Fourier transform with a
// symmetric Hann window inside a zero-padded FFT frame, the power spectrum through a
// Slaney-normalized mel filter bank, the log with an additive guard, and per-feature
// normalization over the utterance. Immutable after construction; safe to share.
class ParakeetFrontEnd {
public:
    explicit ParakeetFrontEnd(const ParakeetConfig::Preprocessor& config);

    // frames × features for 16 kHz mono samples; frames = samples / hop + 1. Empty input
    // gives an empty matrix. The frames are spread over `pool` when one is given.
    ParakeetMatrix compute(std::span<const float> samples, ComputePool* pool = nullptr) const;

    int frameCount(std::size_t samples) const;
    // features × (nFft / 2 + 1), row-major.
    const std::vector<float>& filterBank() const noexcept { return filterBank_; }

private:
    ParakeetConfig::Preprocessor config_;
    int bins_;
    std::vector<float> window_;      // nFft long, the Hann window centred with zeros around it
    std::vector<float> filterBank_;
    std::vector<std::pair<int, int>> filterBins_;  // per feature, the bins [first, end) it weighs
};

}  // namespace murmurline
