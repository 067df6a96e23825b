#include "Inference/Parakeet/ParakeetEncoder.h"

#include <algorithm>
#include <cmath>

#include "Inference/Parakeet/ParakeetAttentionKernels.h"
#include "Inference/Core/ComputePool.h"

namespace murmurline {

namespace {

constexpr float layerNormEpsilon = 1e-5f;
// Query rows per attention work item: small enough that a row block's scores stay in cache
// for any recording length, large enough to reuse each key row many times.
constexpr int attentionRowBlock = 32;

void layerNorm(const ParakeetMatrix& x, const ParakeetModel::LayerNorm& norm, ParakeetMatrix& out,
               ComputePool& pool) {
    out.resize(x.rows(), x.cols());
    const std::size_t n = x.cols();
    pool.parallelFor(0, x.rows(), 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) {
            const float* in = x.row(r);
            double sum = 0.0;
            for (std::size_t c = 0; c < n; ++c) sum += in[c];
            const double mean = sum / n;
            double squares = 0.0;
            for (std::size_t c = 0; c < n; ++c) squares += (in[c] - mean) * (in[c] - mean);
            const float inverse = static_cast<float>(1.0 / std::sqrt(squares / n + layerNormEpsilon));
            float* o = out.row(r);
            for (std::size_t c = 0; c < n; ++c)
                o[c] = (in[c] - static_cast<float>(mean)) * inverse * norm.weight[c] + norm.bias[c];
        }
    });
}

inline float silu(float v) { return v / (1.0f + std::exp(-v)); }
inline float sigmoid(float v) { return 1.0f / (1.0f + std::exp(-v)); }

void addScaled(ParakeetMatrix& x, const ParakeetMatrix& y, float scale) {
    float* a = x.data();
    const float* b = y.data();
    const std::size_t n = x.rows() * x.cols();
    for (std::size_t i = 0; i < n; ++i) a[i] += scale * b[i];
}

// Sinusoidal encodings of the relative positions frames - 1 down to -(frames - 1).
ParakeetMatrix relativePositions(int frames, int dModel) {
    ParakeetMatrix pe(2 * frames - 1, dModel);
    for (int m = 0; m < 2 * frames - 1; ++m) {
        const double position = frames - 1 - m;
        for (int i = 0; i < dModel; i += 2) {
            const double rate = std::exp(-static_cast<double>(i) * std::log(10000.0) / dModel);
            pe(m, i) = static_cast<float>(std::sin(position * rate));
            pe(m, i + 1) = static_cast<float>(std::cos(position * rate));
        }
    }
    return pe;
}

// A 3×3 convolution with stride 2 and padding 1 over time × frequency, channels last.
// Depthwise when `depthwise`; otherwise the input has a single channel.
void stridedConvolution(const float* in, int frames, int bins, int channels, bool depthwise,
                        const std::vector<float>& weight, std::span<const float> bias, ParakeetMatrix& out,
                        int& outFrames, int& outBins, ComputePool& pool) {
    outFrames = (frames - 1) / 2 + 1;
    outBins = (bins - 1) / 2 + 1;
    const int ob = outBins, inChannels = depthwise ? channels : 1;
    out.resize(static_cast<std::size_t>(outFrames) * outBins, channels);
    pool.parallelFor(0, outFrames, 1, [&](std::size_t begin, std::size_t end) {
        for (int t = static_cast<int>(begin); t < static_cast<int>(end); ++t)
            for (int f = 0; f < ob; ++f) {
                float* o = out.row(static_cast<std::size_t>(t) * ob + f);
                for (int c = 0; c < channels; ++c) o[c] = bias[c];
                for (int kt = 0; kt < 3; ++kt) {
                    const int it = 2 * t - 1 + kt;
                    if (it < 0 || it >= frames) continue;
                    for (int kf = 0; kf < 3; ++kf) {
                        const int jf = 2 * f - 1 + kf;
                        if (jf < 0 || jf >= bins) continue;
                        const float* src = in + (static_cast<std::size_t>(it) * bins + jf) * inChannels;
                        const float* w = weight.data() + static_cast<std::size_t>(kt * 3 + kf) * channels;
                        if (depthwise)
                            for (int c = 0; c < channels; ++c) o[c] += w[c] * src[c];
                        else
                            for (int c = 0; c < channels; ++c) o[c] += w[c] * src[0];
                    }
                }
                if (!depthwise)
                    for (int c = 0; c < channels; ++c) o[c] = std::max(o[c], 0.0f);
            }
    });
}

}  // namespace

ParakeetMatrix ParakeetEncoder::subsample(const ParakeetMatrix& features, ComputePool& pool) const {
    const auto& sub = model_.subsampling;
    const int channels = model_.config.encoder.subsamplingChannels;
    int frames = static_cast<int>(features.rows()), bins = static_cast<int>(features.cols());
    ParakeetMatrix current, next;
    int outFrames = 0, outBins = 0;
    stridedConvolution(features.data(), frames, bins, channels, false, sub.firstWeight, sub.firstBias, current,
                       outFrames, outBins, pool);
    frames = outFrames;
    bins = outBins;
    for (const auto& step : sub.steps) {
        stridedConvolution(current.data(), frames, bins, channels, true, step.depthwiseWeight, step.depthwiseBias, next,
                           outFrames, outBins, pool);
        frames = outFrames;
        bins = outBins;
        step.pointwise.apply(next, current, pool);
        float* v = current.data();
        for (std::size_t i = 0; i < current.rows() * current.cols(); ++i) v[i] = std::max(v[i], 0.0f);
    }
    // Flattened channel-major per frame, as the output projection was trained.
    ParakeetMatrix flat(frames, static_cast<std::size_t>(channels) * bins);
    for (int t = 0; t < frames; ++t)
        for (int f = 0; f < bins; ++f) {
            const float* src = current.row(static_cast<std::size_t>(t) * bins + f);
            float* dst = flat.row(t);
            for (int c = 0; c < channels; ++c) dst[static_cast<std::size_t>(c) * bins + f] = src[c];
        }
    ParakeetMatrix x;
    sub.out.apply(flat, x, pool);
    return x;
}

ParakeetMatrix ParakeetEncoder::encode(const ParakeetMatrix& features, ComputePool& pool) const {
    ParakeetMatrix x = subsample(features, pool);
    if (x.rows() == 0) return x;
    const auto& e = model_.config.encoder;
    if (e.xscaling) {
        const float scale = std::sqrt(static_cast<float>(e.dModel));
        for (std::size_t i = 0; i < x.rows() * x.cols(); ++i) x.data()[i] *= scale;
    }
    const ParakeetMatrix positions = relativePositions(static_cast<int>(x.rows()), e.dModel);
    for (const auto& layer : model_.layers) block(layer, x, positions, pool);
    return x;
}

void ParakeetEncoder::block(const ParakeetModel::EncoderLayer& layer, ParakeetMatrix& x,
                            const ParakeetMatrix& positions, ComputePool& pool) const {
    ParakeetMatrix normed, hidden, out;
    auto feedForward = [&](const ParakeetModel::LayerNorm& norm, const ParakeetLinear& a, const ParakeetLinear& b) {
        layerNorm(x, norm, normed, pool);
        a.apply(normed, hidden, pool);
        pool.parallelFor(0, hidden.rows(), 1, [&](std::size_t begin, std::size_t end) {
            float* v = hidden.row(begin);
            for (std::size_t i = 0; i < (end - begin) * hidden.cols(); ++i) v[i] = silu(v[i]);
        });
        b.apply(hidden, out, pool);
        addScaled(x, out, 0.5f);
    };
    feedForward(layer.normFeedForward1, layer.feedForward1a, layer.feedForward1b);
    layerNorm(x, layer.normSelfAttention, normed, pool);
    selfAttention(layer, normed, positions, out, pool);
    addScaled(x, out, 1.0f);
    layerNorm(x, layer.normConv, normed, pool);
    convolution(layer, normed, out, pool);
    addScaled(x, out, 1.0f);
    feedForward(layer.normFeedForward2, layer.feedForward2a, layer.feedForward2b);
    layerNorm(x, layer.normOut, normed, pool);
    std::swap(x, normed);
}

void ParakeetEncoder::selfAttention(const ParakeetModel::EncoderLayer& layer, const ParakeetMatrix& input,
                                    const ParakeetMatrix& positions, ParakeetMatrix& out,
                                    ComputePool& pool) const {
    const auto& e = model_.config.encoder;
    const int frames = static_cast<int>(input.rows()), heads = e.heads, dk = e.headDim(), d = e.dModel;
    const int span = 2 * frames - 1;
    ParakeetMatrix q, k, v, p;
    if (layer.query.isQuantized()) {
        ParakeetQuantizedInput quantized;
        quantized.quantize(input, pool);
        layer.query.apply(quantized, q, pool);
        layer.key.apply(quantized, k, pool);
        layer.value.apply(quantized, v, pool);
    } else {
        layer.query.apply(input, q, pool);
        layer.key.apply(input, k, pool);
        layer.value.apply(input, v, pool);
    }
    layer.position.apply(positions, p, pool);

    // Keys and positions per head, transposed: depth-major rows make the score loops run
    // along keys.
    ParakeetMatrix keysT(static_cast<std::size_t>(heads) * dk, frames), positionsT(static_cast<std::size_t>(heads) * dk, span);
    pool.parallelFor(0, static_cast<std::size_t>(heads) * dk, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t row = begin; row < end; ++row) {
            const std::size_t column = row;  // head * dk + depth
            float* kt = keysT.row(row);
            for (int j = 0; j < frames; ++j) kt[j] = k(j, column);
            float* pt = positionsT.row(row);
            for (int m = 0; m < span; ++m) pt[m] = p(m, column);
        }
    });

    ParakeetMatrix context(frames, d);
    const int rowBlocks = (frames + attentionRowBlock - 1) / attentionRowBlock;
    const float scale = 1.0f / std::sqrt(static_cast<float>(dk));
    pool.parallelFor(0, static_cast<std::size_t>(heads) * rowBlocks, 1, [&](std::size_t begin, std::size_t end) {
        std::vector<float> qu(attentionRowBlock * dk), qv(attentionRowBlock * dk);
        std::vector<float> content(static_cast<std::size_t>(attentionRowBlock) * frames);
        std::vector<float> position(static_cast<std::size_t>(attentionRowBlock) * (frames + attentionRowBlock));
        for (std::size_t item = begin; item < end; ++item) {
            const int h = static_cast<int>(item / rowBlocks);
            const int i0 = static_cast<int>(item % rowBlocks) * attentionRowBlock;
            const int rows = std::min(attentionRowBlock, frames - i0);
            for (int r = 0; r < rows; ++r)
                for (int c = 0; c < dk; ++c) {
                    const float value = q(i0 + r, h * dk + c);
                    qu[r * dk + c] = value + layer.positionBiasU[h * dk + c];
                    qv[r * dk + c] = value + layer.positionBiasV[h * dk + c];
                }
            // Row i needs positions i - j for every key j: a window of frames + rows - 1
            // encodings that starts at index frames - 1 - (last row of the block).
            const int width = frames + rows - 1;
            const int first = frames - 1 - (i0 + rows - 1);
            ParakeetAttentionKernels::multiplyTransposed(qu.data(), dk, rows, keysT.row(static_cast<std::size_t>(h) * dk),
                                                         frames, dk, frames, content.data(), frames);
            ParakeetAttentionKernels::multiplyTransposed(qv.data(), dk, rows,
                                                         positionsT.row(static_cast<std::size_t>(h) * dk) + first, span,
                                                         dk, width, position.data(), width);
            for (int r = 0; r < rows; ++r) {
                float* s = content.data() + static_cast<std::size_t>(r) * frames;
                const float* shifted = position.data() + static_cast<std::size_t>(r) * width + (rows - 1 - r);
                float largest = -INFINITY;
                for (int j = 0; j < frames; ++j) {
                    s[j] = (s[j] + shifted[j]) * scale;
                    largest = std::max(largest, s[j]);
                }
                float total = 0.0f;
                for (int j = 0; j < frames; ++j) {
                    s[j] = std::exp(s[j] - largest);
                    total += s[j];
                }
                const float inverse = 1.0f / total;
                for (int j = 0; j < frames; ++j) s[j] *= inverse;
            }
            ParakeetAttentionKernels::accumulateValues(content.data(), frames, rows, frames, v.data() + h * dk, v.cols(),
                                                       dk, context.row(i0) + h * dk, context.cols());
        }
    });
    layer.output.apply(context, out, pool);
}

void ParakeetEncoder::convolution(const ParakeetModel::EncoderLayer& layer, const ParakeetMatrix& input,
                                  ParakeetMatrix& out, ComputePool& pool) const {
    const auto& e = model_.config.encoder;
    const int frames = static_cast<int>(input.rows()), d = e.dModel, kernel = e.convKernelSize, pad = (kernel - 1) / 2;
    ParakeetMatrix expanded;
    layer.pointwise1.apply(input, expanded, pool);
    ParakeetMatrix gated(frames, d);
    pool.parallelFor(0, frames, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t t = begin; t < end; ++t) {
            const float* a = expanded.row(t);
            float* g = gated.row(t);
            for (int c = 0; c < d; ++c) g[c] = a[c] * sigmoid(a[d + c]);
        }
    });
    ParakeetMatrix mixed(frames, d);
    pool.parallelFor(0, frames, 1, [&](std::size_t begin, std::size_t end) {
        for (int t = static_cast<int>(begin); t < static_cast<int>(end); ++t) {
            float* o = mixed.row(t);
            for (int c = 0; c < d; ++c) o[c] = layer.depthwiseBias[c];
            for (int k = 0; k < kernel; ++k) {
                const int source = t + k - pad;
                if (source < 0 || source >= frames) continue;
                const float* g = gated.row(source);
                const float* w = layer.depthwiseWeight.data() + static_cast<std::size_t>(k) * d;
                for (int c = 0; c < d; ++c) o[c] += w[c] * g[c];
            }
            for (int c = 0; c < d; ++c) o[c] = silu(o[c]);
        }
    });
    layer.pointwise2.apply(mixed, out, pool);
}

}  // namespace murmurline
