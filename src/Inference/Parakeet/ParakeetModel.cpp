#include "Inference/Parakeet/ParakeetModel.h"

#include "Concurrency/CancellationError.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <sstream>

#include "Inference/Core/InferenceError.h"
#include "Inference/Parakeet/ParakeetTensorFileWriter.h"

namespace murmurline {

namespace {

using Shape = std::vector<std::int64_t>;

std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw InferenceError(path.filename().string() + " is missing from the model folder");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string formatShape(const Shape& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

const TensorView& require(const SafetensorsFile& file, const std::string& name, TensorType type, const Shape& shape) {
    const std::string fileName = file.path().filename().string();
    const TensorView* tensor = file.find(name);
    if (!tensor) throw InferenceError(fileName + " is missing tensor " + name);
    if (tensor->type != type)
        throw InferenceError(fileName + ": tensor " + name + " is " + std::string(tensorTypeName(tensor->type)) +
                             ", expected " + std::string(tensorTypeName(type)));
    if (tensor->shape != shape)
        throw InferenceError(fileName + ": tensor " + name + " has shape " + formatShape(tensor->shape) +
                             ", expected " + formatShape(shape));
    return *tensor;
}

// (channels, 3, 3, 1) to tap-major (9, channels).
std::vector<float> tapMajor(std::span<const float> kernel, std::int64_t channels) {
    std::vector<float> out(kernel.size());
    for (std::int64_t c = 0; c < channels; ++c)
        for (int tap = 0; tap < 9; ++tap) out[tap * channels + c] = kernel[c * 9 + tap];
    return out;
}

std::string layerName(int layer) { return "encoder.layers." + std::to_string(layer) + "."; }

struct Loader {
    const ParakeetConfig& config;
    const SafetensorsFile& file;
    const SafetensorsFile* quantized;

    std::span<const float> floats(const std::string& name, const Shape& shape) const {
        return require(file, name, TensorType::f32, shape).as<float>();
    }

    ParakeetModel::LayerNorm norm(const std::string& name) const {
        const std::int64_t d = config.encoder.dModel;
        return {floats(name + ".weight", {d}), floats(name + ".bias", {d})};
    }

    // Linear layers and 1×1 convolutions (whose channels-last kernels carry a unit axis).
    ParakeetLinear linear(const std::string& name, int outputs, int inputs, bool hasBias, bool encoderLayer,
                          bool convolution = false) const {
        ParakeetLinear layer;
        layer.outputs = outputs;
        layer.inputs = inputs;
        if (hasBias) layer.bias = floats(name + ".bias", {outputs});
        if (encoderLayer && quantized) {
            const std::int64_t rows = ParakeetInt8Kernels::paddedRows(outputs);
            const std::int64_t cols = ParakeetInt8Kernels::paddedInputs(inputs);
            const auto packed = require(*quantized, name + ".q8", TensorType::i8, {rows, cols}).as<std::int8_t>();
            const auto scales = require(*quantized, name + ".q8_scale", TensorType::f32, {outputs}).as<float>();
            const auto sums = require(*quantized, name + ".q8_sum", TensorType::i32, {rows}).as<std::int32_t>();
            layer.quantized = {outputs, inputs, packed.data(), scales.data(), sums.data()};
            // The float weights must still be there and of the right shape: the two files
            // belong together.
            const Shape shape = convolution ? Shape{outputs, 1, inputs} : Shape{outputs, inputs};
            require(file, name + ".weight", TensorType::f32, shape);
        } else {
            layer.weights = convolution ? floats(name + ".weight", {outputs, 1, inputs})
                                        : floats(name + ".weight", {outputs, inputs});
        }
        return layer;
    }
};

}  // namespace

void ParakeetModel::warm(ComputePool& pool) const {
    // The int8 encoder holds nearly all the weights a pass streams; the float model's other
    // tensors are small and come back with the first frames.
    const SafetensorsFile* file = quantizedEncoder_ ? quantizedEncoder_.get() : weights_.get();
    if (file == nullptr) return;
    const std::span<const std::byte> bytes = file->mapping().bytes();
    constexpr std::size_t line = 64;
    constexpr std::size_t block = 256 * 1024;
    std::atomic<std::uint64_t> sink{0};
    pool.parallelFor(0, (bytes.size() + block - 1) / block, 1, [&](std::size_t first, std::size_t last) {
        std::uint64_t sum = 0;
        for (std::size_t at = first * block; at < std::min(bytes.size(), last * block); at += line)
            sum += static_cast<std::uint64_t>(bytes[at]);
        sink.fetch_add(sum, std::memory_order_relaxed);
    });
    // What was read must be seen to be used, or the reads could be dropped.
    if (sink.load(std::memory_order_relaxed) == 1) asm volatile("" ::: "memory");
}

std::vector<ParakeetModel::LinearShape> ParakeetModel::encoderLinearShapes(const ParakeetConfig& config) {
    const auto& e = config.encoder;
    std::vector<LinearShape> shapes;
    shapes.push_back({"encoder.pre_encode.out", e.dModel, e.subsamplingChannels * e.subsampledFeatures()});
    for (int l = 0; l < e.layers; ++l) {
        const std::string p = layerName(l);
        shapes.push_back({p + "feed_forward1.linear1", e.ffHidden(), e.dModel});
        shapes.push_back({p + "feed_forward1.linear2", e.dModel, e.ffHidden()});
        for (const char* n : {"linear_q", "linear_k", "linear_v", "linear_out", "linear_pos"})
            shapes.push_back({p + "self_attn." + n, e.dModel, e.dModel});
        shapes.push_back({p + "conv.pointwise_conv1", 2 * e.dModel, e.dModel});
        shapes.push_back({p + "conv.pointwise_conv2", e.dModel, e.dModel});
        shapes.push_back({p + "feed_forward2.linear1", e.ffHidden(), e.dModel});
        shapes.push_back({p + "feed_forward2.linear2", e.dModel, e.ffHidden()});
    }
    return shapes;
}

std::unique_ptr<ParakeetModel> ParakeetModel::load(const std::filesystem::path& folder, Precision precision) {
    auto model = std::make_unique<ParakeetModel>();
    model->config = ParakeetConfig::fromJson(readText(folder / configFileName));
    model->precision = precision;
    if (!std::filesystem::exists(folder / weightsFileName))
        throw InferenceError(std::string(weightsFileName) + " is missing from the model folder");
    model->weights_ = std::make_unique<SafetensorsFile>(SafetensorsFile::open(folder / weightsFileName));
    if (precision == Precision::int8) {
        if (!std::filesystem::exists(folder / quantizedEncoderFileName))
            throw InferenceError(std::string(quantizedEncoderFileName) + " is missing from the model folder");
        model->quantizedEncoder_ =
            std::make_unique<SafetensorsFile>(SafetensorsFile::open(folder / quantizedEncoderFileName));
    }

    const auto& c = model->config;
    const auto& e = c.encoder;
    const Loader load{c, *model->weights_, model->quantizedEncoder_.get()};
    const std::int64_t d = e.dModel, channels = e.subsamplingChannels;

    auto& sub = model->subsampling;
    sub.firstWeight = tapMajor(load.floats("encoder.pre_encode.conv.0.weight", {channels, 3, 3, 1}), channels);
    sub.firstBias = load.floats("encoder.pre_encode.conv.0.bias", {channels});
    for (int s = 1; s < e.subsamplingSteps(); ++s) {
        const std::string dw = "encoder.pre_encode.conv." + std::to_string(3 * s - 1);
        const std::string pw = "encoder.pre_encode.conv." + std::to_string(3 * s);
        Subsampling::Step step;
        step.depthwiseWeight = tapMajor(load.floats(dw + ".weight", {channels, 3, 3, 1}), channels);
        step.depthwiseBias = load.floats(dw + ".bias", {channels});
        step.pointwise.outputs = step.pointwise.inputs = static_cast<int>(channels);
        step.pointwise.weights = load.floats(pw + ".weight", {channels, 1, 1, channels});
        step.pointwise.bias = load.floats(pw + ".bias", {channels});
        // Small enough to quantize at every load rather than keep in the prepared file.
        if (precision == Precision::int8) step.pointwise.quantizeInMemory();
        sub.steps.push_back(std::move(step));
    }
    sub.out = load.linear("encoder.pre_encode.out", e.dModel, e.subsamplingChannels * e.subsampledFeatures(), true, true);

    const std::int64_t heads = e.heads, headDim = e.headDim(), kernel = e.convKernelSize;
    for (int l = 0; l < e.layers; ++l) {
        const std::string p = layerName(l);
        EncoderLayer layer;
        layer.normFeedForward1 = load.norm(p + "norm_feed_forward1");
        layer.normSelfAttention = load.norm(p + "norm_self_att");
        layer.normConv = load.norm(p + "norm_conv");
        layer.normFeedForward2 = load.norm(p + "norm_feed_forward2");
        layer.normOut = load.norm(p + "norm_out");
        const bool bias = e.useBias;
        layer.feedForward1a = load.linear(p + "feed_forward1.linear1", e.ffHidden(), e.dModel, bias, true);
        layer.feedForward1b = load.linear(p + "feed_forward1.linear2", e.dModel, e.ffHidden(), bias, true);
        layer.feedForward2a = load.linear(p + "feed_forward2.linear1", e.ffHidden(), e.dModel, bias, true);
        layer.feedForward2b = load.linear(p + "feed_forward2.linear2", e.dModel, e.ffHidden(), bias, true);
        layer.query = load.linear(p + "self_attn.linear_q", e.dModel, e.dModel, bias, true);
        layer.key = load.linear(p + "self_attn.linear_k", e.dModel, e.dModel, bias, true);
        layer.value = load.linear(p + "self_attn.linear_v", e.dModel, e.dModel, bias, true);
        layer.output = load.linear(p + "self_attn.linear_out", e.dModel, e.dModel, bias, true);
        layer.position = load.linear(p + "self_attn.linear_pos", e.dModel, e.dModel, false, true);
        if (layer.position.isQuantized() && e.dModel % 2 == 0) {
            layer.positionSines = layer.position.everyOtherInput(0);
            layer.positionCosines = layer.position.everyOtherInput(1);
            // The encoder reads only the halves, so the whole matrix's pages go back.
            const std::size_t bytes = static_cast<std::size_t>(ParakeetInt8Kernels::paddedRows(e.dModel)) *
                                      ParakeetInt8Kernels::paddedInputs(e.dModel);
            model->quantizedEncoder_->mapping().adviseDontNeed(
                std::as_bytes(std::span(layer.position.quantized.packed, bytes)));
        }
        const auto u = load.floats(p + "self_attn.pos_bias_u", {heads, headDim});
        const auto v = load.floats(p + "self_attn.pos_bias_v", {heads, headDim});
        layer.positionBiasU.assign(u.begin(), u.end());
        layer.positionBiasV.assign(v.begin(), v.end());
        layer.pointwise1 = load.linear(p + "conv.pointwise_conv1", 2 * e.dModel, e.dModel, bias, true, true);
        layer.pointwise2 = load.linear(p + "conv.pointwise_conv2", e.dModel, e.dModel, bias, true, true);

        // Inference-time batch norm is an affine map per channel; folding it into the
        // depthwise kernel leaves one pass over the data.
        const auto dw = load.floats(p + "conv.depthwise_conv.weight", {d, kernel, 1});
        std::span<const float> dwBias;
        if (bias) dwBias = load.floats(p + "conv.depthwise_conv.bias", {d});
        const auto gamma = load.floats(p + "conv.batch_norm.weight", {d});
        const auto beta = load.floats(p + "conv.batch_norm.bias", {d});
        const auto mean = load.floats(p + "conv.batch_norm.running_mean", {d});
        const auto var = load.floats(p + "conv.batch_norm.running_var", {d});
        layer.depthwiseWeight.resize(d * kernel);
        layer.depthwiseBias.resize(d);
        constexpr double batchNormEpsilon = 1e-5;
        for (std::int64_t ch = 0; ch < d; ++ch) {
            const double scale = gamma[ch] / std::sqrt(static_cast<double>(var[ch]) + batchNormEpsilon);
            for (std::int64_t k = 0; k < kernel; ++k)
                layer.depthwiseWeight[k * d + ch] = static_cast<float>(dw[ch * kernel + k] * scale);
            const double b = dwBias.empty() ? 0.0 : dwBias[ch];
            layer.depthwiseBias[ch] = static_cast<float>((b - mean[ch]) * scale + beta[ch]);
        }
        model->layers.push_back(std::move(layer));
    }

    const std::int64_t vocab = c.decoder.vocabSize, hidden = c.decoder.predHidden;
    model->embedding = load.floats("decoder.prediction.embed.weight", {vocab + 1, hidden});
    for (int l = 0; l < c.decoder.predRnnLayers; ++l) {
        const std::string p = "decoder.prediction.dec_rnn.lstm." + std::to_string(l);
        model->lstm.push_back({load.floats(p + ".Wx", {4 * hidden, hidden}), load.floats(p + ".Wh", {4 * hidden, hidden}),
                               load.floats(p + ".bias", {4 * hidden})});
    }
    const int joint = c.joint.jointHidden;
    model->jointPrediction = load.linear("joint.pred", joint, static_cast<int>(hidden), true, false);
    model->jointEncoder = load.linear("joint.enc", joint, e.dModel, true, false);
    model->jointOutput = load.linear("joint.joint_net.2", c.jointOutputs(), joint, true, false);
    if (precision == Precision::int8) {
        const int h = static_cast<int>(hidden);
        for (const auto& layer : model->lstm)
            model->lstmHalf.push_back({ParakeetHalfMatrix::fromFloats(layer.inputWeights, 4 * h, h),
                                       ParakeetHalfMatrix::fromFloats(layer.hiddenWeights, 4 * h, h)});
        model->jointPredictionHalf = ParakeetHalfMatrix::fromFloats(model->jointPrediction.weights, joint, h);
        model->jointOutputHalf = ParakeetHalfMatrix::fromFloats(model->jointOutput.weights, c.jointOutputs(), joint);
    }
    return model;
}

void ParakeetModel::writeQuantizedEncoder(const std::filesystem::path& folder, std::stop_token stop) {
    const auto config = ParakeetConfig::fromJson(readText(folder / configFileName));
    if (!std::filesystem::exists(folder / weightsFileName))
        throw InferenceError(std::string(weightsFileName) + " is missing from the model folder");
    const SafetensorsFile file = SafetensorsFile::open(folder / weightsFileName);
    ParakeetTensorFileWriter writer;
    for (const auto& linear : encoderLinearShapes(config)) {
        if (stop.stop_requested()) throw CancellationError();
        const bool convolution = linear.name.find("pointwise_conv") != std::string::npos;
        const Shape shape = convolution ? Shape{linear.outputs, 1, linear.inputs} : Shape{linear.outputs, linear.inputs};
        const auto weights = require(file, linear.name + ".weight", TensorType::f32, shape).as<float>();
        const int rows = ParakeetInt8Kernels::paddedRows(linear.outputs);
        const int cols = ParakeetInt8Kernels::paddedInputs(linear.inputs);
        std::vector<std::int8_t> packed(static_cast<std::size_t>(rows) * cols);
        std::vector<float> scales(linear.outputs);
        std::vector<std::int32_t> sums(rows);
        ParakeetInt8Kernels::quantizeWeights(weights.data(), linear.outputs, linear.inputs, packed.data(), scales.data(),
                                             sums.data());
        writer.add(linear.name + ".q8", "I8", {rows, cols}, std::as_bytes(std::span(packed)));
        writer.addFloats(linear.name + ".q8_scale", {linear.outputs}, scales);
        writer.add(linear.name + ".q8_sum", "I32", {rows}, std::as_bytes(std::span(sums)));
    }
    writer.write(folder / quantizedEncoderFileName);
}

}  // namespace murmurline
