/*
 * Turns audio samples into normalized log-mel rows. The constructor computes the window, the
 * filter bank and each filter's range of nonzero bins once, and compute() only reads them. There,
 * pre-emphasized audio is padded, cut into overlapping windowed frames, transformed and reduced to
 * mel energies, possibly on several threads that each write their own rows. The normalization
 * needs the statistics of all frames, so it runs after the last of them is done.
 */
#include "Inference/Parakeet/ParakeetFrontEnd.h"

#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>

#include "Inference/Core/ComputePool.h"

namespace murmurline {

namespace {

// Slaney's mel scale (linear below 1 kHz, logarithmic above), as the model was trained with.
double hzToMel(double hz) {
    // The two branches meet at 1000 Hz, which is mel 15. Above it, 27 mels span a factor of 6.4,
    // so 6400 Hz is mel 42.
    constexpr double fSp = 200.0 / 3.0, minLogHz = 1000.0, minLogMel = minLogHz / fSp;
    const double logStep = std::log(6.4) / 27.0;
    return hz < minLogHz ? hz / fSp : minLogMel + std::log(hz / minLogHz) / logStep;
}

double melToHz(double mel) {
    // These constants must stay equal to those of hzToMel, whose inverse this is: mel 42 goes back
    // to 6400 Hz.
    constexpr double fSp = 200.0 / 3.0, minLogHz = 1000.0, minLogMel = minLogHz / fSp;
    const double logStep = std::log(6.4) / 27.0;
    return mel < minLogMel ? mel * fSp : minLogHz * std::exp(logStep * (mel - minLogMel));
}

struct FftDeleter {
    void operator()(kiss_fftr_state* state) const { kiss_fftr_free(state); }
};

}  // namespace

ParakeetFrontEnd::ParakeetFrontEnd(const ParakeetConfig::Preprocessor& config)
    : config_(config), bins_(config.nFft / 2 + 1) {
    const int nFft = config_.nFft, length = config_.windowLength();
    window_.assign(nFft, 0.0f);
    // A 400-sample window in a 512-point frame starts at 56 and leaves 56 zeros on either side.
    // The window must not be longer than nFft, or the offset turns negative.
    const int offset = (nFft - length) / 2;
    for (int i = 0; i < length; ++i) {
        // Dividing by length - 1 makes both end points zero. A length of 1 would divide by zero,
        // hence its own case.
        const double w = length == 1 ? 1.0 : 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / (length - 1));
        window_[offset + i] = static_cast<float>(w);
    }

    const int mels = config_.features;
    const double maxMel = hzToMel(config_.sampleRate / 2.0);
    // Neighbouring filters share edges: filter m rises from edge m, peaks at m + 1 and is back to
    // zero at m + 2, so there are two more edges than filters.
    std::vector<double> melHz(mels + 2);
    for (int i = 0; i < mels + 2; ++i) melHz[i] = melToHz(maxMel * i / (mels + 1));
    filterBank_.assign(static_cast<std::size_t>(mels) * bins_, 0.0f);
    for (int m = 0; m < mels; ++m) {
        const double lowerWidth = melHz[m + 1] - melHz[m], upperWidth = melHz[m + 2] - melHz[m + 1];
        // Gives each triangle unit area over frequency: one 200 Hz wide at its base peaks at 0.01.
        const double norm = 2.0 / (melHz[m + 2] - melHz[m]);
        for (int b = 0; b < bins_; ++b) {
            const double hz = static_cast<double>(b) * config_.sampleRate / nFft;
            const double lower = (hz - melHz[m]) / lowerWidth, upper = (melHz[m + 2] - hz) / upperWidth;
            filterBank_[static_cast<std::size_t>(m) * bins_ + b] =
                static_cast<float>(std::max(0.0, std::min(lower, upper)) * norm);
        }
    }
    filterBins_.assign(mels, {0, 0});
    for (int m = 0; m < mels; ++m) {
        const float* weights = filterBank_.data() + static_cast<std::size_t>(m) * bins_;
        // A triangle narrow enough to fall between two bins has no weight at all. `first` then
        // runs to bins_ and the range is empty, so its energy is 0.
        int first = 0, end = bins_;
        while (first < bins_ && weights[first] == 0.0f) ++first;
        while (end > first && weights[end - 1] == 0.0f) --end;
        filterBins_[m] = {first, end};
    }
}

int ParakeetFrontEnd::frameCount(std::size_t samples) const {
    // Frames are centred on multiples of the hop, starting at sample 0: 16000 samples with a hop
    // of 160 give 101.
    return samples == 0 ? 0 : static_cast<int>(samples / config_.hopLength()) + 1;
}

ParakeetMatrix ParakeetFrontEnd::compute(std::span<const float> samples, ComputePool* pool) const {
    const int frames = frameCount(samples.size());
    const int mels = config_.features, nFft = config_.nFft, hop = config_.hopLength();
    ParakeetMatrix features(frames, mels);
    // Must come before samples[0] is read below.
    if (frames == 0) return features;

    // Pre-emphasis, then the centred frames read from a zero-padded copy.
    const int pad = nFft / 2;
    // The last frame starts at or before samples.size(), so with an even nFft, which kiss_fftr
    // requires, its nFft reads end within this buffer.
    std::vector<float> padded(samples.size() + 2 * pad, 0.0f);
    const float alpha = static_cast<float>(config_.preemphasis);
    padded[pad] = samples[0];
    // Reads the previous sample from the untouched input, not from the filtered copy, which would
    // make the filter recursive.
    for (std::size_t i = 1; i < samples.size(); ++i) padded[pad + i] = samples[i] - alpha * samples[i - 1];

    const float guard = static_cast<float>(config_.logZeroGuard);
    const bool squared = config_.magnitudePower == 2.0;
    auto frameRange = [&](std::size_t begin, std::size_t end) {
        // kiss_fftr works in scratch memory inside its state, so each chunk needs its own, as it
        // does the buffers below.
        std::unique_ptr<kiss_fftr_state, FftDeleter> fft(kiss_fftr_alloc(nFft, 0, nullptr, nullptr));
        std::vector<float> frame(nFft);
        std::vector<kiss_fft_cpx> spectrum(bins_);
        std::vector<float> power(bins_);
        for (int t = static_cast<int>(begin); t < static_cast<int>(end); ++t) {
            const float* source = padded.data() + static_cast<std::size_t>(t) * hop;
            for (int i = 0; i < nFft; ++i) frame[i] = source[i] * window_[i];
            kiss_fftr(fft.get(), frame.data(), spectrum.data());
            for (int b = 0; b < bins_; ++b) {
                const double re = spectrum[b].r, im = spectrum[b].i;
                const double magnitudeSquared = re * re + im * im;
                power[b] = static_cast<float>(squared ? magnitudeSquared
                                                      : std::pow(std::sqrt(magnitudeSquared), config_.magnitudePower));
            }
            float* out = features.row(t);
            // Only the bins under a filter's triangle: the weights elsewhere are exact zeros.
            for (int m = 0; m < mels; ++m) {
                const float* weights = filterBank_.data() + static_cast<std::size_t>(m) * bins_;
                double energy = 0.0;
                for (int b = filterBins_[m].first; b < filterBins_[m].second; ++b)
                    energy += static_cast<double>(weights[b]) * power[b];
                // The guard keeps the logarithm finite for digital silence, where the energy is 0.
                out[m] = std::log(static_cast<float>(energy) + guard);
            }
        }
    };
    // Chunks of many frames, so that each sets up its transform once.
    if (pool) pool->parallelFor(0, frames, 64, frameRange);
    else frameRange(0, frames);

    // Per-feature normalization with the unbiased deviation; a single frame has none, and is
    // only centred. Accumulated along rows, each feature's sums in frame order as before.
    constexpr double deviationGuard = 1e-5;
    std::vector<double> mean(mels, 0.0), squares(mels, 0.0);
    for (int t = 0; t < frames; ++t)
        for (int m = 0; m < mels; ++m) mean[m] += features(t, m);
    for (int m = 0; m < mels; ++m) mean[m] /= frames;
    for (int t = 0; t < frames; ++t)
        for (int m = 0; m < mels; ++m) squares[m] += (features(t, m) - mean[m]) * (features(t, m) - mean[m]);
    std::vector<double> scale(mels);
    for (int m = 0; m < mels; ++m) {
        // Values 1, 2, 3 have squares summing to 2 and a deviation of 1, and become about -1, 0,
        // 1. For a feature that never changes the scale is 100000, but the differences it
        // multiplies are practically zero.
        const double deviation = frames > 1 ? std::sqrt(squares[m] / (frames - 1)) : 0.0;
        scale[m] = 1.0 / (deviation + deviationGuard);
    }
    for (int t = 0; t < frames; ++t)
        for (int m = 0; m < mels; ++m) features(t, m) = static_cast<float>((features(t, m) - mean[m]) * scale[m]);
    return features;
}

}  // namespace murmurline
