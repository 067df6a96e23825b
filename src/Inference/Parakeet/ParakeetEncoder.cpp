#include "Inference/Parakeet/ParakeetEncoder.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <span>
#include <utility>
#include <vector>

#include "Inference/Core/ComputePool.h"
#include "Inference/Core/InstructionSet.h"
#include "Inference/Parakeet/ParakeetAttentionKernels.h"
#include "Inference/Parakeet/ParakeetEncoderKernels.h"

namespace murmurline {

namespace {

// Query rows per attention work item: small enough that a row block's scores stay in cache
// for any recording length, large enough to reuse each key row many times; a multiple of the
// score kernels' six rows.
constexpr int attentionRowBlock = 36;
// Columns of the values per slice: the width of the value kernel's widest panel.
constexpr int valueSlice = 64;

using Epilogue = ParakeetInt8Kernels::Epilogue;

void layerNorm(const ParakeetMatrix& x, const ParakeetModel::LayerNorm& norm, ParakeetMatrix& out,
               ComputePool& pool) {
    out.resize(x.rows(), x.cols());
    pool.parallelFor(0, x.rows(), 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r)
            ParakeetEncoderKernels::layerNormRow(x.row(r), x.cols(), norm, out.row(r));
    });
}

// Normalizes x for the layer that reads it: straight into int8 when its weights are (the
// normalized floats are never needed then, so each row is normalized in a buffer that stays
// in the first-level cache and quantized from there), else into `normed`.
void normalizeFor(const ParakeetLinear& consumer, const ParakeetMatrix& x, const ParakeetModel::LayerNorm& norm,
                  ParakeetEncoder::Workspace& ws, ComputePool& pool) {
    if (!consumer.isQuantized()) {
        layerNorm(x, norm, ws.normed, pool);
        return;
    }
    auto& q = ws.quantized;
    const int n = static_cast<int>(x.cols()), padded = ParakeetInt8Kernels::paddedInputs(n);
    q.resize(static_cast<int>(x.rows()), n);
    pool.parallelFor(0, x.rows(), 1, [&](std::size_t begin, std::size_t end) {
        thread_local std::vector<float> row;
        row.resize(n);
        for (std::size_t r = begin; r < end; ++r) {
            ParakeetEncoderKernels::layerNormRow(x.row(r), n, norm, row.data());
            ParakeetInt8Kernels::quantizeActivations(row.data(), 1, n, n, q.values.data() + r * padded,
                                                     q.scales.data() + r);
        }
    });
}

// `layer` applied to what normalizeFor prepared for it.
void applyNormalized(const ParakeetLinear& layer, ParakeetEncoder::Workspace& ws, ParakeetMatrix& y,
                     ComputePool& pool, Epilogue epilogue = Epilogue::store, float scale = 1.0f) {
    if (layer.isQuantized())
        layer.apply(ws.quantized, y, pool, epilogue, scale);
    else
        layer.apply(ws.normed, y, pool, epilogue, scale);
}

// `layer` applied to x, quantized into the workspace's buffer rather than a fresh one.
void applyTo(const ParakeetLinear& layer, const ParakeetMatrix& x, ParakeetEncoder::Workspace& ws,
             ParakeetMatrix& y, ComputePool& pool, Epilogue epilogue = Epilogue::store, float scale = 1.0f) {
    if (!layer.isQuantized()) {
        layer.apply(x, y, pool, epilogue, scale);
        return;
    }
    ws.quantized.quantize(x, pool);
    layer.apply(ws.quantized, y, pool, epilogue, scale);
}

// The encodings' angular rates, one for each pair of channels.
std::vector<double> positionRates(int dModel) {
    std::vector<double> rates(dModel / 2);
    for (int i = 0; i < dModel; i += 2)
        rates[i / 2] = std::exp(-static_cast<double>(i) * std::log(10000.0) / dModel);
    return rates;
}

// Sinusoidal encodings of the relative positions frames - 1 down to -(frames - 1), rows
// spread over the pool: a minute of audio needs three quarters of a million sines and cosines.
void relativePositions(int frames, int dModel, ParakeetMatrix& pe, ComputePool& pool) {
    pe.resize(2 * frames - 1, dModel);
    const std::vector<double> rates = positionRates(dModel);
    pool.parallelFor(0, 2 * frames - 1, 16, [&](std::size_t begin, std::size_t end) {
        for (int m = static_cast<int>(begin); m < static_cast<int>(end); ++m) {
            const double position = frames - 1 - m;
            for (int i = 0; i < dModel; i += 2) {
                pe(m, i) = static_cast<float>(std::sin(position * rates[i / 2]));
                pe(m, i + 1) = static_cast<float>(std::cos(position * rates[i / 2]));
            }
        }
    });
}

// The same encodings' sines and cosines apart, for the positions 0 to frames - 1 only: the
// inputs of the split position projection.
void positionSinusoids(int frames, int dModel, ParakeetMatrix& sines, ParakeetMatrix& cosines, ComputePool& pool) {
    sines.resize(frames, dModel / 2);
    cosines.resize(frames, dModel / 2);
    const std::vector<double> rates = positionRates(dModel);
    pool.parallelFor(0, frames, 16, [&](std::size_t begin, std::size_t end) {
        for (std::size_t t = begin; t < end; ++t)
            for (std::size_t i = 0; i < rates.size(); ++i) {
                sines(t, i) = static_cast<float>(std::sin(static_cast<double>(t) * rates[i]));
                cosines(t, i) = static_cast<float>(std::cos(static_cast<double>(t) * rates[i]));
            }
    });
}

// The projected positions frames - 1 down to -(frames - 1), in relativePositions' order, as
// the attention reads them: the rows of the whole projection, or with the split projection
// each row made where it is read, from the two halves' rows for the positions 0 to
// frames - 1. The sine is odd in the position and the cosine even, so position -t projects
// to the cosines' half less the sines'; made as they are read, the rows cost no pass of
// their own.
class ProjectedPositions {
public:
    explicit ProjectedPositions(const ParakeetMatrix& whole) : whole_(&whole) {}
    ProjectedPositions(int frames, const ParakeetMatrix& sines, const ParakeetMatrix& cosines)
        : frames_(frames),
          sines_(&sines),
          cosines_(&cosines) {}

    std::size_t rows() const { return whole_ ? whole_->rows() : 2 * static_cast<std::size_t>(frames_) - 1; }
    std::size_t cols() const { return whole_ ? whole_->cols() : sines_->cols(); }
    // Whether the rows are stored, so that row() returns them in place.
    bool stored() const { return whole_ != nullptr; }
    // Columns [c0, c0 + count) of row m: in place when stored, else made in `buffer`.
    const float* row(std::size_t m, std::size_t c0, std::size_t count, float* buffer) const {
        if (whole_) return whole_->row(m) + c0;
        const int position = frames_ - 1 - static_cast<int>(m);
        const float sign = position < 0 ? -1.0f : 1.0f;
        const auto t = static_cast<std::size_t>(std::abs(position));
        const float* s = sines_->row(t) + c0;
        const float* c = cosines_->row(t) + c0;
        for (std::size_t j = 0; j < count; ++j) buffer[j] = c[j] + sign * s[j];
        return buffer;
    }
    // Columns [c0, c0 + 2 · pairs) of every row as pairs, transposed: row m's pairs go to
    // column m of dst. Made rows are read from the two projections in place, in two runs:
    // positions frames − 1 down to 0 (the sum of the two), then −1, −2, … (their difference).
    void transposeToPairs(std::size_t c0, int pairs, std::uint32_t* dst, std::size_t ldd) const {
        namespace A = ParakeetAttentionKernels;
        if (whole_) {
            A::transposeToPairs(whole_->row(0) + c0, nullptr, static_cast<std::ptrdiff_t>(whole_->cols()), 0.0f,
                                static_cast<int>(whole_->rows()), pairs, dst, ldd);
            return;
        }
        if (frames_ == 0) return;
        const auto stride = static_cast<std::ptrdiff_t>(sines_->cols());
        const auto last = static_cast<std::size_t>(frames_ - 1);
        A::transposeToPairs(cosines_->row(last) + c0, sines_->row(last) + c0, -stride, 1.0f, frames_, pairs, dst,
                            ldd);
        if (frames_ > 1)
            A::transposeToPairs(cosines_->row(1) + c0, sines_->row(1) + c0, stride, -1.0f, frames_ - 1, pairs,
                                dst + frames_, ldd);
    }

private:
    const ParakeetMatrix* whole_ = nullptr;
    int frames_ = 0;
    const ParakeetMatrix* sines_ = nullptr;
    const ParakeetMatrix* cosines_ = nullptr;
};

// The int8 products that project the positions for `layer` into the workspace: the split
// projection's two halves, or the whole projection; none when it is float.
int positionProducts(const ParakeetModel::EncoderLayer& layer, ParakeetEncoder::Workspace& ws,
                     ParakeetLinear::Product (&products)[2]) {
    if (layer.positionSines.isQuantized()) {
        products[0] = {&layer.positionSines, &ws.quantizedSines, &ws.sineProjection};
        products[1] = {&layer.positionCosines, &ws.quantizedCosines, &ws.cosineProjection};
        return 2;
    }
    if (!layer.position.isQuantized()) return 0;
    products[0] = {&layer.position, &ws.quantizedPositions, &ws.p};
    return 1;
}

// Projects the positions for `layer` on their own, into the workspace.
void projectPositions(const ParakeetModel::EncoderLayer& layer, ParakeetEncoder::Workspace& ws, ComputePool& pool) {
    ParakeetLinear::Product products[2]{};
    if (const int count = positionProducts(layer, ws, products); count > 0)
        ParakeetLinear::applyAll(std::span(products).first(count), pool);
    else
        layer.position.apply(ws.positions, ws.p, pool);
}

ProjectedPositions projectedPositionsOf(const ParakeetModel::EncoderLayer& layer, int frames,
                                        const ParakeetEncoder::Workspace& ws) {
    if (layer.positionSines.isQuantized())
        return ProjectedPositions(frames, ws.sineProjection, ws.cosineProjection);
    return ProjectedPositions(ws.p);
}

int strided(int size) { return (size - 1) / 2 + 1; }

// The subsampling as levels: level 0 is the features, level 1 the first convolution's
// output and level s + 1 that of step s (depthwise convolution, pointwise convolution,
// ReLU). A band of rows of one level is computed from the few rows of the level below it
// reads, into per-thread buffers, so no level is ever held whole: at a minute of audio the
// lower levels would be hundreds of megabytes written once and read back.
struct SubsamplingLevels {
    const ParakeetMatrix& features;
    const ParakeetModel::Subsampling& sub;
    int channels;
    std::vector<int> frames, bins;
    // Each float step's pointwise weights transposed, for the float score kernel: tens of
    // thousands of frequency-by-time rows per minute of audio, too many for the baseline BLAS
    // kernels. An int8 model's steps go through the int8 product instead.
    std::vector<std::vector<float>> pointwiseT;
    InstructionSet path = bestInstructionSet();

    SubsamplingLevels(const ParakeetMatrix& f, const ParakeetModel::Subsampling& s, int c)
        : features(f),
          sub(s),
          channels(c) {
        frames.push_back(static_cast<int>(features.rows()));
        bins.push_back(static_cast<int>(features.cols()));
        for (std::size_t level = 1; level <= sub.steps.size() + 1; ++level) {
            frames.push_back(strided(frames.back()));
            bins.push_back(strided(bins.back()));
        }
        for (const auto& step : sub.steps) {
            auto& t = pointwiseT.emplace_back();
            if (step.pointwise.isQuantized()) continue;
            const int in = step.pointwise.inputs, out = step.pointwise.outputs;
            t.resize(static_cast<std::size_t>(in) * out);
            for (int n = 0; n < out; ++n)
                for (int k = 0; k < in; ++k)
                    t[static_cast<std::size_t>(k) * out + n] =
                        step.pointwise.weights[static_cast<std::size_t>(n) * in + k];
        }
    }

    int top() const { return static_cast<int>(sub.steps.size()) + 1; }

    // Rows [a, b) of `level` into `out`, row a first; `buffers` holds two per level.
    void rows(int level, int a, int b, float* out, std::vector<std::vector<float>>& buffers) const {
        if (level == 1) {
            ParakeetEncoderKernels::convolveRows(features.data(), 0, frames[0], bins[0], channels, false,
                                                 sub.firstWeight.data(), sub.firstBias.data(), a, b, out);
            return;
        }
        const int below = level - 1, first = std::max(0, 2 * a - 1), last = std::min(frames[below], 2 * b);
        auto& input = buffers[2 * level];
        auto& mixed = buffers[2 * level + 1];
        input.resize(static_cast<std::size_t>(last - first) * bins[below] * channels);
        this->rows(below, first, last, input.data(), buffers);
        const auto& step = sub.steps[level - 2];
        const int count = (b - a) * bins[level];
        mixed.resize(static_cast<std::size_t>(count) * channels);
        ParakeetEncoderKernels::convolveRows(input.data(), first, frames[below], bins[below], channels, true,
                                             step.depthwiseWeight.data(), step.depthwiseBias.data(), a, b,
                                             mixed.data());
        const int outputs = step.pointwise.outputs;
        if (step.pointwise.isQuantized()) {
            thread_local ParakeetQuantizedInput q;
            q.resize(count, channels);
            ParakeetInt8Kernels::quantizeActivations(mixed.data(), count, channels, channels, q.values.data(),
                                                     q.scales.data());
            ParakeetInt8Kernels::multiply(ParakeetLinear::kernel(), q.values.data(), q.scales.data(), count,
                                          step.pointwise.quantized, step.pointwise.bias.data(), out, outputs, 0,
                                          outputs, Epilogue::store, 1.0f, q.readableRows());
            // The bias is in the product; the rows are contiguous, so one pass takes them all.
            ParakeetEncoderKernels::biasAndRelu(out, {}, count * outputs);
            return;
        }
        constexpr int tile = 48;
        for (int r = 0; r < count; r += tile) {
            const int n = std::min(tile, count - r);
            ParakeetAttentionKernels::multiplyTransposed(
                path, mixed.data() + static_cast<std::size_t>(r) * channels, channels, n,
                pointwiseT[level - 2].data(), outputs, channels, outputs,
                out + static_cast<std::size_t>(r) * outputs, outputs);
            for (int i = 0; i < n; ++i)
                ParakeetEncoderKernels::biasAndRelu(out + static_cast<std::size_t>(r + i) * outputs,
                                                    step.pointwise.bias, outputs);
        }
    }
};

}  // namespace

ParakeetMatrix ParakeetEncoder::subsample(const ParakeetMatrix& features, ComputePool& pool) const {
    Workspace workspace;
    return subsample(features, pool, workspace);
}

ParakeetMatrix ParakeetEncoder::subsample(const ParakeetMatrix& features, ComputePool& pool, Workspace& ws) const {
    const int channels = model_.config.encoder.subsamplingChannels;
    const SubsamplingLevels levels(features, model_.subsampling, channels);
    const int top = levels.top(), frames = levels.frames[top], bins = levels.bins[top];
    // Flattened channel-major per frame, as the output projection was trained.
    ParakeetMatrix& flat = ws.hidden;
    flat.resize(frames, static_cast<std::size_t>(channels) * bins);
    // Four output frames a band: each level below recomputes a row or two at the band's edges.
    constexpr int band = 4;
    pool.parallelFor(0, (frames + band - 1) / band, 1, [&](std::size_t begin, std::size_t end) {
        thread_local std::vector<std::vector<float>> buffers;
        buffers.resize(2 * (top + 1) + 1);
        auto& rows = buffers.back();
        for (int t0 = static_cast<int>(begin) * band; t0 < std::min(frames, static_cast<int>(end) * band);
             t0 += band) {
            const int t1 = std::min(frames, t0 + band);
            rows.resize(static_cast<std::size_t>(t1 - t0) * bins * channels);
            levels.rows(top, t0, t1, rows.data(), buffers);
            for (int t = t0; t < t1; ++t)
                for (int f = 0; f < bins; ++f) {
                    const float* src = rows.data() + (static_cast<std::size_t>(t - t0) * bins + f) * channels;
                    float* dst = flat.row(t);
                    for (int c = 0; c < channels; ++c) dst[static_cast<std::size_t>(c) * bins + f] = src[c];
                }
        }
    });
    ParakeetMatrix x;
    applyTo(model_.subsampling.out, flat, ws, x, pool);
    return x;
}

ParakeetMatrix ParakeetEncoder::encode(const ParakeetMatrix& features, ComputePool& pool) const {
    Workspace workspace;
    return encode(features, pool, workspace);
}

ParakeetMatrix ParakeetEncoder::encode(const ParakeetMatrix& features, ComputePool& pool, Workspace& ws) const {
    ParakeetMatrix x = subsample(features, pool, ws);
    if (x.rows() == 0) return x;
    const auto& e = model_.config.encoder;
    if (e.xscaling) {
        const float scale = std::sqrt(static_cast<float>(e.dModel));
        pool.parallelFor(0, x.rows(), 16, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin * x.cols(); i < end * x.cols(); ++i) x.data()[i] *= scale;
        });
    }
    encodePositions(static_cast<int>(x.rows()), ws, pool);
    for (std::size_t l = 0; l < model_.layers.size(); ++l) {
        const auto* next = l + 1 < model_.layers.size() ? &model_.layers[l + 1] : nullptr;
        block(model_.layers[l], next, l > 0 && model_.layers[l].feedForward1a.isQuantized(), x, ws, pool);
    }
    return x;
}

void ParakeetEncoder::encodePositions(int frames, Workspace& ws, ComputePool& pool) const {
    const int d = model_.config.encoder.dModel;
    // Every layer projects the same encodings: quantized once for all of them.
    if (!model_.layers.empty() && model_.layers.front().positionSines.isQuantized()) {
        positionSinusoids(frames, d, ws.sines, ws.cosines, pool);
        ws.quantizedSines.quantize(ws.sines, pool);
        ws.quantizedCosines.quantize(ws.cosines, pool);
    } else {
        relativePositions(frames, d, ws.positions, pool);
        if (!model_.layers.empty() && model_.layers.front().position.isQuantized())
            ws.quantizedPositions.quantize(ws.positions, pool);
    }
}

ParakeetMatrix ParakeetEncoder::projectedPositions(const ParakeetModel::EncoderLayer& layer, int frames,
                                                   ComputePool& pool) const {
    Workspace ws;
    encodePositions(frames, ws, pool);
    projectPositions(layer, ws, pool);
    const ProjectedPositions positions = projectedPositionsOf(layer, frames, ws);
    ParakeetMatrix p(positions.rows(), positions.cols());
    for (std::size_t m = 0; m < p.rows(); ++m) {
        const float* row = positions.row(m, 0, p.cols(), p.row(m));
        if (row != p.row(m)) std::copy_n(row, p.cols(), p.row(m));
    }
    return p;
}

void ParakeetEncoder::block(const ParakeetModel::EncoderLayer& layer, const ParakeetModel::EncoderLayer* next,
                            bool prepared, ParakeetMatrix& x, Workspace& ws, ComputePool& pool) const {
    auto feedForward = [&](const ParakeetModel::LayerNorm& norm, const ParakeetLinear& a, const ParakeetLinear& b,
                           bool normalized) {
        if (!normalized) normalizeFor(a, x, norm, ws, pool);
        applyNormalized(a, ws, ws.hidden, pool, Epilogue::silu);
        applyTo(b, ws.hidden, ws, x, pool, Epilogue::accumulate, 0.5f);
    };
    feedForward(layer.normFeedForward1, layer.feedForward1a, layer.feedForward1b, prepared);
    normalizeFor(layer.query, x, layer.normSelfAttention, ws, pool);
    selfAttention(layer, x, ws, pool);
    normalizeFor(layer.pointwise1, x, layer.normConv, ws, pool);
    convolution(layer, x, ws, pool);
    feedForward(layer.normFeedForward2, layer.feedForward2a, layer.feedForward2b, false);
    // The block's last norm, and in the same pass the next block's first one with its
    // quantization, since both read each row as soon as it is final.
    const bool prepares = next && next->feedForward1a.isQuantized();
    auto& q = ws.quantized;
    const int n = static_cast<int>(x.cols()), padded = ParakeetInt8Kernels::paddedInputs(n);
    if (prepares) q.resize(static_cast<int>(x.rows()), n);
    pool.parallelFor(0, x.rows(), 1, [&](std::size_t begin, std::size_t end) {
        thread_local std::vector<float> row;
        row.resize(n);
        for (std::size_t r = begin; r < end; ++r) {
            ParakeetEncoderKernels::layerNormRow(x.row(r), n, layer.normOut, x.row(r));
            if (!prepares) continue;
            ParakeetEncoderKernels::layerNormRow(x.row(r), n, next->normFeedForward1, row.data());
            ParakeetInt8Kernels::quantizeActivations(row.data(), 1, n, n, q.values.data() + r * padded,
                                                     q.scales.data() + r);
        }
    });
}

namespace {

// Rows i0 ... i0 + rows - 1 of head h's queries with each of the two position biases added,
// rows × dk each: the first meets the keys, the second the positions.
void biasedQueries(const ParakeetModel::EncoderLayer& layer, const ParakeetMatrix& q, int h, int dk, int i0,
                   int rows, float* qu, float* qv) {
    const float* u = layer.positionBiasU.data() + h * dk;
    const float* w = layer.positionBiasV.data() + h * dk;
    for (int r = 0; r < rows; ++r) {
        const float* qr = q.row(i0 + r) + h * dk;
        for (int c = 0; c < dk; ++c) {
            qu[r * dk + c] = qr[c] + u[c];
            qv[r * dk + c] = qr[c] + w[c];
        }
    }
}

}  // namespace

void ParakeetEncoder::attendFloats(const ParakeetModel::EncoderLayer& layer, int frames, Workspace& ws,
                                   ComputePool& pool) const {
    const auto& e = model_.config.encoder;
    const int heads = e.heads, dk = e.headDim(), d = e.dModel;
    const int span = 2 * frames - 1;
    const ParakeetMatrix &q = ws.q, &k = ws.k, &v = ws.v;
    const ProjectedPositions positions = projectedPositionsOf(layer, frames, ws);
    // Keys and positions per head, transposed: depth-major rows make the score loops run
    // along keys. Each work item moves a band of sixteen columns in tiles of sixteen rows.
    // The values per head too, in slices of the value kernel's 64 columns with every frame's
    // slice next to the last: read in place, a run of keys is a column of rows 4 kB apart,
    // which all fall in the same few sets of the first-level cache and evict each other.
    constexpr int band = 16;
    ParakeetMatrix &keysT = ws.keysT, &positionsT = ws.positionsT, &valueSlices = ws.valueSlices;
    keysT.resize(static_cast<std::size_t>(d), frames);
    positionsT.resize(static_cast<std::size_t>(d), span);
    const int slicesPerHead = (dk + valueSlice - 1) / valueSlice;
    valueSlices.resize(static_cast<std::size_t>(heads) * slicesPerHead * frames, valueSlice);
    const int bands = (d + band - 1) / band, slices = heads * slicesPerHead;
    const auto path = bestInstructionSet();
    pool.parallelFor(0, 2 * static_cast<std::size_t>(bands) + slices, 1, [&](std::size_t begin, std::size_t end) {
        thread_local std::vector<float> made;
        for (std::size_t item = begin; item < end; ++item) {
            if (item >= 2 * static_cast<std::size_t>(bands)) {
                const int slice = static_cast<int>(item) - 2 * bands;
                const int c0 = slice / slicesPerHead * dk + slice % slicesPerHead * valueSlice;
                const int width = std::min(valueSlice, dk - slice % slicesPerHead * valueSlice);
                float* target = valueSlices.row(static_cast<std::size_t>(slice) * frames);
                for (int t = 0; t < frames; ++t)
                    std::copy_n(v.row(t) + c0, width, target + static_cast<std::size_t>(t) * valueSlice);
                continue;
            }
            const bool keys = item < static_cast<std::size_t>(bands);
            ParakeetMatrix& target = keys ? keysT : positionsT;
            const int c0 = static_cast<int>(keys ? item : item - bands) * band, width = std::min(band, d - c0);
            if (keys || positions.stored()) {
                const ParakeetMatrix& source = keys ? k : ws.p;
                ParakeetAttentionKernels::transpose(path, source.data() + c0, source.cols(), keys ? frames : span,
                                                    width, target.row(c0), target.cols());
                continue;
            }
            // The band of positions made first, then moved as a stored one would be.
            made.resize(static_cast<std::size_t>(span) * band);
            for (int m = 0; m < span; ++m)
                positions.row(m, c0, width, made.data() + static_cast<std::size_t>(m) * band);
            ParakeetAttentionKernels::transpose(path, made.data(), band, span, width, target.row(c0),
                                                target.cols());
        }
    });

    ParakeetMatrix& context = ws.context;
    const int rowBlocks = (frames + attentionRowBlock - 1) / attentionRowBlock;
    const float scale = 1.0f / std::sqrt(static_cast<float>(dk));
    pool.parallelFor(0, static_cast<std::size_t>(heads) * rowBlocks, 1, [&](std::size_t begin, std::size_t end) {
        // Per thread and kept: a minute of audio needs some two hundred kilobytes of scores.
        thread_local std::vector<float> qu, qv, content, position;
        qu.resize(static_cast<std::size_t>(attentionRowBlock) * dk);
        qv.resize(static_cast<std::size_t>(attentionRowBlock) * dk);
        content.resize(static_cast<std::size_t>(attentionRowBlock) * frames);
        position.resize(static_cast<std::size_t>(attentionRowBlock) * (frames + attentionRowBlock));
        for (std::size_t item = begin; item < end; ++item) {
            const int h = static_cast<int>(item / rowBlocks);
            const int i0 = static_cast<int>(item % rowBlocks) * attentionRowBlock;
            const int rows = std::min(attentionRowBlock, frames - i0);
            biasedQueries(layer, q, h, dk, i0, rows, qu.data(), qv.data());
            // Row i needs positions i - j for every key j: a window of frames + rows - 1
            // encodings that starts at index frames - 1 - (last row of the block).
            const int width = frames + rows - 1;
            const int first = frames - 1 - (i0 + rows - 1);
            ParakeetAttentionKernels::multiplyTransposed(path, qu.data(), dk, rows,
                                                         keysT.row(static_cast<std::size_t>(h) * dk), frames, dk,
                                                         frames, content.data(), frames);
            ParakeetAttentionKernels::multiplyTransposed(path, qv.data(), dk, rows,
                                                         positionsT.row(static_cast<std::size_t>(h) * dk) + first,
                                                         span, dk, width, position.data(), width);
            for (int r = 0; r < rows; ++r)
                ParakeetAttentionKernels::softmax(
                    path, content.data() + static_cast<std::size_t>(r) * frames,
                    position.data() + static_cast<std::size_t>(r) * width + (rows - 1 - r), frames, scale);
            for (int slice = 0; slice < slicesPerHead; ++slice)
                ParakeetAttentionKernels::accumulateValues(
                    path, content.data(), frames, rows, frames,
                    valueSlices.row((static_cast<std::size_t>(h) * slicesPerHead + slice) * frames), valueSlice,
                    std::min(valueSlice, dk - slice * valueSlice), context.row(i0) + h * dk + slice * valueSlice,
                    context.cols());
        }
    });
}

void ParakeetEncoder::attendPairs(const ParakeetModel::EncoderLayer& layer, int frames, Workspace& ws,
                                  ComputePool& pool) const {
    namespace A = ParakeetAttentionKernels;
    const auto& e = model_.config.encoder;
    const int heads = e.heads, dk = e.headDim(), d = e.dModel;
    const int span = 2 * frames - 1;
    const ParakeetMatrix &q = ws.q, &k = ws.k, &v = ws.v;
    const ProjectedPositions positions = projectedPositionsOf(layer, frames, ws);
    // Keys and positions as pairs of consecutive channels, transposed to a row per pair, so
    // the score loops run along keys as in floats; each work item packs and moves a band of
    // sixteen pairs. The values as pairs of consecutive keys, in the float path's slices.
    constexpr int band = 16;
    const int channelPairs = d / 2, headPairs = dk / 2, keyPairRows = (frames + 1) / 2;
    ws.keyPairs.resize(static_cast<std::size_t>(channelPairs) * frames);
    ws.positionPairs.resize(static_cast<std::size_t>(channelPairs) * span);
    const int slicesPerHead = (dk + valueSlice - 1) / valueSlice;
    const int slices = heads * slicesPerHead, bands = (channelPairs + band - 1) / band;
    ws.valuePairs.resize(static_cast<std::size_t>(slices) * keyPairRows * valueSlice);
    pool.parallelFor(0, 2 * static_cast<std::size_t>(bands) + slices, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t item = begin; item < end; ++item) {
            if (item >= 2 * static_cast<std::size_t>(bands)) {
                const int slice = static_cast<int>(item) - 2 * bands;
                const int c0 = slice / slicesPerHead * dk + slice % slicesPerHead * valueSlice;
                const int width = std::min(valueSlice, dk - slice % slicesPerHead * valueSlice);
                std::uint32_t* target = ws.valuePairs.data() +
                                        static_cast<std::size_t>(slice) * keyPairRows * valueSlice;
                for (int t = 0; t < keyPairRows; ++t)
                    A::interleavePairs(v.row(2 * t) + c0, 2 * t + 1 < frames ? v.row(2 * t + 1) + c0 : nullptr,
                                       width, target + static_cast<std::size_t>(t) * valueSlice);
                continue;
            }
            const bool keys = item < static_cast<std::size_t>(bands);
            const int rows = keys ? frames : span;
            const int pair0 = static_cast<int>(keys ? item : item - bands) * band;
            const int width = std::min(band, channelPairs - pair0);
            std::uint32_t* target = (keys ? ws.keyPairs : ws.positionPairs).data() +
                                    static_cast<std::size_t>(pair0) * rows;
            if (keys)
                A::transposeToPairs(k.row(0) + 2 * pair0, nullptr, static_cast<std::ptrdiff_t>(k.cols()), 0.0f,
                                    frames, width, target, rows);
            else
                positions.transposeToPairs(2 * static_cast<std::size_t>(pair0), width, target, rows);
        }
    });

    ParakeetMatrix& context = ws.context;
    const int rowBlocks = (frames + attentionRowBlock - 1) / attentionRowBlock;
    const float scale = 1.0f / std::sqrt(static_cast<float>(dk));
    const auto path = bestInstructionSet();
    pool.parallelFor(0, static_cast<std::size_t>(heads) * rowBlocks, 1, [&](std::size_t begin, std::size_t end) {
        thread_local std::vector<float> quFloats, qvFloats, content, position;
        thread_local std::vector<std::uint32_t> qu, qv, probabilities;
        quFloats.resize(static_cast<std::size_t>(attentionRowBlock) * dk);
        qvFloats.resize(static_cast<std::size_t>(attentionRowBlock) * dk);
        qu.resize(static_cast<std::size_t>(attentionRowBlock) * headPairs);
        qv.resize(static_cast<std::size_t>(attentionRowBlock) * headPairs);
        content.resize(static_cast<std::size_t>(attentionRowBlock) * frames);
        position.resize(static_cast<std::size_t>(attentionRowBlock) * (frames + attentionRowBlock));
        probabilities.resize(static_cast<std::size_t>(attentionRowBlock) * keyPairRows);
        for (std::size_t item = begin; item < end; ++item) {
            const int h = static_cast<int>(item / rowBlocks);
            const int i0 = static_cast<int>(item % rowBlocks) * attentionRowBlock;
            const int rows = std::min(attentionRowBlock, frames - i0);
            biasedQueries(layer, q, h, dk, i0, rows, quFloats.data(), qvFloats.data());
            for (int r = 0; r < rows; ++r) {
                A::packPairs(quFloats.data() + static_cast<std::size_t>(r) * dk, dk,
                             qu.data() + static_cast<std::size_t>(r) * headPairs);
                A::packPairs(qvFloats.data() + static_cast<std::size_t>(r) * dk, dk,
                             qv.data() + static_cast<std::size_t>(r) * headPairs);
            }
            // As in floats: row i needs the window of positions that starts at
            // frames - 1 - (last row of the block).
            const int width = frames + rows - 1;
            const int first = frames - 1 - (i0 + rows - 1);
            A::multiplyTransposedPairs(qu.data(), headPairs, rows,
                                       ws.keyPairs.data() + static_cast<std::size_t>(h) * headPairs * frames,
                                       frames, headPairs, frames, content.data(), frames);
            A::multiplyTransposedPairs(
                qv.data(), headPairs, rows,
                ws.positionPairs.data() + static_cast<std::size_t>(h) * headPairs * span + first, span, headPairs,
                width, position.data(), width);
            for (int r = 0; r < rows; ++r) {
                float* row = content.data() + static_cast<std::size_t>(r) * frames;
                A::softmax(path, row, position.data() + static_cast<std::size_t>(r) * width + (rows - 1 - r),
                           frames, scale);
                A::packPairs(row, frames, probabilities.data() + static_cast<std::size_t>(r) * keyPairRows);
            }
            for (int slice = 0; slice < slicesPerHead; ++slice)
                A::accumulateValuesPairs(
                    probabilities.data(), keyPairRows, rows, keyPairRows,
                    ws.valuePairs.data() +
                        (static_cast<std::size_t>(h) * slicesPerHead + slice) * keyPairRows * valueSlice,
                    valueSlice, std::min(valueSlice, dk - slice * valueSlice),
                    context.row(i0) + h * dk + slice * valueSlice, context.cols());
        }
    });
}

void ParakeetEncoder::selfAttention(const ParakeetModel::EncoderLayer& layer, ParakeetMatrix& x, Workspace& ws,
                                    ComputePool& pool) const {
    const auto& e = model_.config.encoder;
    const int frames = static_cast<int>(x.rows()), d = e.dModel;
    ParakeetMatrix &q = ws.q, &k = ws.k, &v = ws.v;
    ParakeetLinear::Product positions[2]{};
    const int positionCount = positionProducts(layer, ws, positions);
    if (layer.query.isQuantized() && layer.key.isQuantized() && layer.value.isQuantized() && positionCount > 0) {
        const ParakeetLinear::Product products[] = {{&layer.query, &ws.quantized, &q},
                                                    {&layer.key, &ws.quantized, &k},
                                                    {&layer.value, &ws.quantized, &v},
                                                    positions[0],
                                                    positions[1]};
        ParakeetLinear::applyAll(std::span(products).first(3 + positionCount), pool);
    } else {
        applyNormalized(layer.query, ws, q, pool);
        applyNormalized(layer.key, ws, k, pool);
        applyNormalized(layer.value, ws, v, pool);
        projectPositions(layer, ws, pool);
    }

    ws.context.resize(frames, d);
    // bf16 products for the int8 encoder, whose products already keep no more precision; a
    // head's channels pair up when there is an even number of them.
    if (layer.query.isQuantized() && e.headDim() % 2 == 0 && ParakeetAttentionKernels::supportsPairs())
        attendPairs(layer, frames, ws, pool);
    else
        attendFloats(layer, frames, ws, pool);
    ParakeetMatrix& context = ws.context;
    applyTo(layer.output, context, ws, x, pool, Epilogue::accumulate, 1.0f);
}

void ParakeetEncoder::convolution(const ParakeetModel::EncoderLayer& layer, ParakeetMatrix& x, Workspace& ws,
                                  ComputePool& pool) const {
    const auto& e = model_.config.encoder;
    const int frames = static_cast<int>(x.rows()), d = e.dModel, kernel = e.convKernelSize, pad = (kernel - 1) / 2;
    applyNormalized(layer.pointwise1, ws, ws.expanded, pool);
    // The gated linear unit, the depthwise convolution, its SiLU and the quantization for the
    // second pointwise layer in one loop over bands of frames: a band gates the rows its
    // kernel reaches into a ring of the thread's own, which still holds those the band before
    // it in the same run gated (so only a run's first band gates rows another thread gates
    // too), and every output row is whole on one thread, so it is quantized as soon as it is
    // made.
    const bool quantizes = layer.pointwise2.isQuantized();
    const int padded = ParakeetInt8Kernels::paddedInputs(d);
    auto& q = ws.quantized;
    if (quantizes)
        q.resize(frames, d);
    else
        ws.mixed.resize(frames, d);
    constexpr int band = 8;
    const int ringRows = band + kernel - 1;
    pool.parallelFor(0, (frames + band - 1) / band, 1, [&](std::size_t begin, std::size_t end) {
        thread_local std::vector<float> gated, row;
        std::vector<const float*> taps(kernel);
        row.resize(d);
        gated.resize(static_cast<std::size_t>(ringRows) * d);
        const auto slot = [&](int g) { return gated.data() + static_cast<std::size_t>(g % ringRows) * d; };
        int gatedEnd = 0;  // past the last row gated in this run
        for (int t0 = static_cast<int>(begin) * band; t0 < std::min(frames, static_cast<int>(end) * band);
             t0 += band) {
            const int t1 = std::min(frames, t0 + band);
            const int g0 = std::max(0, t0 - pad), g1 = std::min(frames, t1 + kernel - 1 - pad);
            for (int g = std::max(g0, gatedEnd); g < g1; ++g)
                ParakeetEncoderKernels::gatedLinearUnit(ws.expanded.row(g), d, slot(g));
            gatedEnd = g1;
            for (int t = t0; t < t1; ++t) {
                for (int k = 0; k < kernel; ++k) {
                    const int source = t + k - pad;
                    taps[k] = source < 0 || source >= frames ? nullptr : slot(source);
                }
                float* o = quantizes ? row.data() : ws.mixed.row(t);
                ParakeetEncoderKernels::depthwiseFrame(taps.data(), kernel, layer.depthwiseWeight.data(),
                                                       layer.depthwiseBias.data(), d, o);
                if (quantizes)
                    ParakeetInt8Kernels::quantizeActivations(
                        o, 1, d, d, q.values.data() + static_cast<std::size_t>(t) * padded, q.scales.data() + t);
            }
        }
    });
    if (quantizes)
        layer.pointwise2.apply(q, x, pool, Epilogue::accumulate, 1.0f);
    else
        layer.pointwise2.apply(ws.mixed, x, pool, Epilogue::accumulate, 1.0f);
}

}  // namespace murmurline
