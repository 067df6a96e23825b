#include "Inference/Parakeet/ParakeetDecoder.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>

#include "Inference/Core/ComputePool.h"
#include "Inference/Core/InstructionSet.h"

namespace murmurline {

namespace {

float dotScalar(const float* a, const float* b, int n) {
    float sum = 0.0f;
    for (int k = 0; k < n; ++k) sum += a[k] * b[k];
    return sum;
}

__attribute__((target("avx512f"))) float dot512(const float* a, const float* b, int n) {
    __m512 acc0 = _mm512_setzero_ps(), acc1 = _mm512_setzero_ps();
    int k = 0;
    for (; k + 32 <= n; k += 32) {
        acc0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + k), _mm512_loadu_ps(b + k), acc0);
        acc1 = _mm512_fmadd_ps(_mm512_loadu_ps(a + k + 16), _mm512_loadu_ps(b + k + 16), acc1);
    }
    for (; k + 16 <= n; k += 16) acc0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + k), _mm512_loadu_ps(b + k), acc0);
    alignas(64) float lanes[16];
    _mm512_store_ps(lanes, _mm512_add_ps(acc0, acc1));
    float sum = 0.0f;
    for (float lane : lanes) sum += lane;
    for (; k < n; ++k) sum += a[k] * b[k];
    return sum;
}

__attribute__((target("avx2,fma"))) float dot256(const float* a, const float* b, int n) {
    __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
    int k = 0;
    for (; k + 16 <= n; k += 16) {
        acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + k), _mm256_loadu_ps(b + k), acc0);
        acc1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + k + 8), _mm256_loadu_ps(b + k + 8), acc1);
    }
    for (; k + 8 <= n; k += 8) acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + k), _mm256_loadu_ps(b + k), acc0);
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, _mm256_add_ps(acc0, acc1));
    float sum = 0.0f;
    for (float lane : lanes) sum += lane;
    for (; k < n; ++k) sum += a[k] * b[k];
    return sum;
}

using DotProduct = float (*)(const float*, const float*, int);

DotProduct bestDot() {
    static const DotProduct chosen = [] {
        const int bits = bestVectorBits();
        if (bits == 512) return &dot512;
        if (bits == 256) return &dot256;
        return &dotScalar;
    }();
    return chosen;
}

// y[n] = Σk w[n][k] x[k] (+ y[n] when accumulating), split over output rows: the decoder's
// steps are matrix-vector products, bound by reading the weights.
void matrixVector(const float* w, int rows, int cols, const float* x, float* y, bool accumulate,
                  ComputePool& pool) {
    const DotProduct dot = bestDot();
    const std::size_t chunks = static_cast<std::size_t>((rows + 63) / 64);
    pool.parallelFor(0, chunks, 1, [&](std::size_t begin, std::size_t end) {
        const int r0 = static_cast<int>(begin) * 64, r1 = std::min(rows, static_cast<int>(end) * 64);
        for (int r = r0; r < r1; ++r) {
            const float* row = w + static_cast<std::size_t>(r) * cols;
            const float sum = dot(row, x, cols);
            y[r] = accumulate ? y[r] + sum : sum;
        }
    });
}

// The same product with half-float weights.
void matrixVector(const ParakeetHalfMatrix& w, const float* x, float* y, bool accumulate, ComputePool& pool) {
    const std::size_t chunks = static_cast<std::size_t>((w.rows + 63) / 64);
    pool.parallelFor(0, chunks, 1, [&](std::size_t begin, std::size_t end) {
        const int r0 = static_cast<int>(begin) * 64, r1 = std::min(w.rows, static_cast<int>(end) * 64);
        for (int r = r0; r < r1; ++r) {
            const float sum = ParakeetHalf::dot(w.row(r), x, w.cols);
            y[r] = accumulate ? y[r] + sum : sum;
        }
    });
}

inline float sigmoid(float v) { return 1.0f / (1.0f + std::exp(-v)); }

}  // namespace

void ParakeetDecoder::predict(int token, const ParakeetDecoderState& state, ParakeetDecoderState& next,
                              std::vector<float>& output, ComputePool& pool) const {
    const int hidden = model_.config.decoder.predHidden;
    std::vector<float> input(hidden, 0.0f), gates(4 * static_cast<std::size_t>(hidden));
    if (token != model_.config.blankId()) {
        const float* row = model_.embedding.data() + static_cast<std::size_t>(token) * hidden;
        std::copy(row, row + hidden, input.begin());
    }
    for (int l = 0; l < layerCount(); ++l) {
        const auto& layer = model_.lstm[l];
        const float* h = state.hidden.data() + static_cast<std::size_t>(l) * hidden;
        const float* c = state.cell.data() + static_cast<std::size_t>(l) * hidden;
        if (model_.lstmHalf.empty()) {
            matrixVector(layer.inputWeights.data(), 4 * hidden, hidden, input.data(), gates.data(), false, pool);
            matrixVector(layer.hiddenWeights.data(), 4 * hidden, hidden, h, gates.data(), true, pool);
        } else {
            matrixVector(model_.lstmHalf[l].inputWeights, input.data(), gates.data(), false, pool);
            matrixVector(model_.lstmHalf[l].hiddenWeights, h, gates.data(), true, pool);
        }
        float* nh = next.hidden.data() + static_cast<std::size_t>(l) * hidden;
        float* nc = next.cell.data() + static_cast<std::size_t>(l) * hidden;
        for (int i = 0; i < hidden; ++i) {
            const float in = sigmoid(gates[i] + layer.bias[i]);
            const float forget = sigmoid(gates[hidden + i] + layer.bias[hidden + i]);
            const float candidate = std::tanh(gates[2 * hidden + i] + layer.bias[2 * hidden + i]);
            const float out = sigmoid(gates[3 * hidden + i] + layer.bias[3 * hidden + i]);
            nc[i] = forget * c[i] + in * candidate;
            nh[i] = out * std::tanh(nc[i]);
        }
        std::copy(nh, nh + hidden, input.begin());
    }
    output = input;
}

std::vector<int> ParakeetDecoder::decode(const ParakeetMatrix& encoded, ParakeetDecoderState& state,
                                         ComputePool& pool, const ParakeetTokenPicker& picker) const {
    const auto& c = model_.config;
    const int frames = static_cast<int>(encoded.rows()), joint = c.joint.jointHidden;
    const int blank = c.blankId(), tokens = c.decoder.vocabSize + 1, outputs = c.jointOutputs();
    std::vector<int> emitted;
    if (frames == 0) return emitted;

    // The encoder side of the joint is the same for every symbol of a frame: project all
    // frames at once.
    ParakeetMatrix encoderSide;
    model_.jointEncoder.apply(encoded, encoderSide, pool);

    int lastToken = blank;
    ParakeetDecoderState candidate = state;
    std::vector<float> predictionOutput, predictionSide(joint), hiddenJoint(joint), logits(outputs);
    auto refreshPrediction = [&] {
        predict(lastToken, state, candidate, predictionOutput, pool);
        if (model_.jointPredictionHalf.empty())
            matrixVector(model_.jointPrediction.weights.data(), joint, c.decoder.predHidden, predictionOutput.data(),
                         predictionSide.data(), false, pool);
        else
            matrixVector(model_.jointPredictionHalf, predictionOutput.data(), predictionSide.data(), false, pool);
        for (int j = 0; j < joint; ++j) predictionSide[j] += model_.jointPrediction.bias[j];
    };
    refreshPrediction();

    int t = 0;
    while (t < frames) {
        int symbols = 0;
        for (;;) {
            const float* e = encoderSide.row(t);
            for (int j = 0; j < joint; ++j) hiddenJoint[j] = std::max(0.0f, e[j] + predictionSide[j]);
            if (model_.jointOutputHalf.empty())
                matrixVector(model_.jointOutput.weights.data(), outputs, joint, hiddenJoint.data(), logits.data(), false,
                             pool);
            else
                matrixVector(model_.jointOutputHalf, hiddenJoint.data(), logits.data(), false, pool);
            for (int o = 0; o < outputs; ++o) logits[o] += model_.jointOutput.bias[o];
            int token = 0, durationIndex = 0;
            if (picker) {
                const std::span<const float> all(logits);
                const ParakeetDecoderChoice choice = picker(t, all.first(tokens), all.subspan(tokens));
                token = std::clamp(choice.token, 0, blank);
                durationIndex = std::clamp(choice.durationIndex, 0, static_cast<int>(c.durations.size()) - 1);
            } else {
                token = static_cast<int>(std::max_element(logits.begin(), logits.begin() + tokens) - logits.begin());
                durationIndex = static_cast<int>(std::max_element(logits.begin() + tokens, logits.end()) -
                                                 (logits.begin() + tokens));
            }
            int skip = c.durations[durationIndex];
            if (token == blank) {
                skip = std::max(skip, 1);  // a blank never stays on its frame
            } else {
                emitted.push_back(token);
                state = candidate;
                lastToken = token;
                refreshPrediction();
                ++symbols;
            }
            if (skip > 0) {
                t += skip;
                break;
            }
            if (symbols >= c.maxSymbolsPerFrame) {
                ++t;
                break;
            }
        }
    }
    return emitted;
}

}  // namespace murmurline
