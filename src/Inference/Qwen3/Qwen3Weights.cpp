#include "Inference/Qwen3/Qwen3Weights.h"

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "Inference/Core/ForeignJson.h"
#include "Inference/Core/InferenceError.h"

namespace murmurline {

namespace {

std::vector<std::filesystem::path> weightFiles(const std::filesystem::path& folder) {
    const auto index = folder / "model.safetensors.index.json";
    if (std::filesystem::exists(index)) {
        std::ifstream in(index, std::ios::binary);
        nlohmann::json json;
        try {
            const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            json = parseForeignJson(text);
        } catch (const nlohmann::json::exception& error) {
            throw InferenceError(index.string() + " is not valid JSON: " + error.what());
        } catch (const ForeignJsonTooDeep& error) {
            throw InferenceError(index.string() + " is malformed: " + error.what());
        }
        if (!json.contains("weight_map") || !json["weight_map"].is_object())
            throw InferenceError(index.string() + " lacks a \"weight_map\"");
        std::set<std::string> names;
        for (const auto& [tensor, file] : json["weight_map"].items()) {
            const auto name = file.is_string() ? file.get<std::string>() : std::string();
            // Shard names come from a downloaded file: keep them inside the folder.
            if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
                throw InferenceError(index.string() + " names an invalid shard for " + quotedExcerpt(tensor));
            names.insert(name);
        }
        std::vector<std::filesystem::path> files;
        for (const auto& name : names) files.push_back(folder / name);
        return files;
    }
    const auto single = folder / "model.safetensors";
    if (!std::filesystem::exists(single))
        throw InferenceError("No model.safetensors in " + folder.string());
    return {single};
}

}  // namespace

std::unique_ptr<Qwen3Weights> Qwen3Weights::load(const std::filesystem::path& folder,
                                                 const std::function<void(double)>& progress) {
    std::unique_ptr<Qwen3Weights> weights(new Qwen3Weights());
    weights->folder_ = folder;
    weights->config_ = Qwen3Config::load(folder / "config.json");
    const auto files = weightFiles(folder);
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (progress) progress(double(i) / double(files.size()));
        weights->files_.push_back(SafetensorsFile::open(files[i]));
    }

    const auto& c = weights->config_;
    const std::size_t queryWidth = c.queryHeads * c.headDim;
    const std::size_t keyValueWidth = c.keyValueHeads * c.headDim;
    weights->embeddings_ = weights->quantized("model.embed_tokens", c.vocabularySize, c.hiddenSize);
    weights->outputProjection_ =
        c.tieWordEmbeddings ? weights->embeddings_
                            : weights->quantized("lm_head", c.vocabularySize, c.hiddenSize);
    weights->finalNorm_ = weights->vector("model.norm.weight", c.hiddenSize);
    for (std::size_t l = 0; l < c.layerCount; ++l) {
        const std::string p = "model.layers." + std::to_string(l) + ".";
        Layer layer;
        layer.inputNorm = weights->vector(p + "input_layernorm.weight", c.hiddenSize);
        layer.queryProjection = weights->quantized(p + "self_attn.q_proj", queryWidth, c.hiddenSize);
        layer.keyProjection = weights->quantized(p + "self_attn.k_proj", keyValueWidth, c.hiddenSize);
        layer.valueProjection = weights->quantized(p + "self_attn.v_proj", keyValueWidth, c.hiddenSize);
        layer.outputProjection = weights->quantized(p + "self_attn.o_proj", c.hiddenSize, queryWidth);
        layer.queryNorm = weights->vector(p + "self_attn.q_norm.weight", c.headDim);
        layer.keyNorm = weights->vector(p + "self_attn.k_norm.weight", c.headDim);
        layer.postAttentionNorm = weights->vector(p + "post_attention_layernorm.weight", c.hiddenSize);
        layer.gateProjection = weights->quantized(p + "mlp.gate_proj", c.intermediateSize, c.hiddenSize);
        layer.upProjection = weights->quantized(p + "mlp.up_proj", c.intermediateSize, c.hiddenSize);
        layer.downProjection = weights->quantized(p + "mlp.down_proj", c.hiddenSize, c.intermediateSize);
        weights->layers_.push_back(std::move(layer));
    }
    if (progress) progress(1.0);
    return weights;
}

const TensorView& Qwen3Weights::tensor(const std::string& name) const {
    for (const auto& file : files_)
        if (const auto* view = file.find(name)) return *view;
    throw InferenceError("Tensor " + name + " is missing from " + folder_.string());
}

QuantizedMatrix Qwen3Weights::quantized(const std::string& prefix, std::size_t rows,
                                        std::size_t cols) const {
    const auto fileOf = [this](const TensorView& view) {
        for (const auto& file : files_)
            if (file.find(view.name) == &view) return file.path();
        return folder_;
    };
    const auto r = std::int64_t(rows);
    const auto& weight = tensor(prefix + ".weight");
    checkTensor(fileOf(weight), weight, TensorType::u32, {r, std::int64_t(cols * config_.bits / 32)});
    const auto groups = std::int64_t(cols / config_.groupSize);
    const auto& scales = tensor(prefix + ".scales");
    if (scales.type != TensorType::f32 && scales.type != TensorType::f16 &&
        scales.type != TensorType::bf16)
        throw InferenceError("Tensor " + scales.name + " in " + fileOf(scales).string() + " is " +
                             std::string(tensorTypeName(scales.type)) +
                             ", expected F32, F16 or BF16");
    checkTensor(fileOf(scales), scales, scales.type, {r, groups});
    const auto& biases = tensor(prefix + ".biases");
    checkTensor(fileOf(biases), biases, scales.type, {r, groups});
    if (scales.type == TensorType::f32) {
        (void)scales.as<float>();
        (void)biases.as<float>();
    } else {
        (void)scales.as<std::uint16_t>();
        (void)biases.as<std::uint16_t>();
    }
    return QuantizedMatrix{reinterpret_cast<const std::uint8_t*>(weight.bytes.data()),
                           scales.bytes.data(),
                           biases.bytes.data(),
                           scales.type,
                           rows,
                           cols,
                           config_.groupSize};
}

std::vector<float> Qwen3Weights::vector(const std::string& name, std::size_t size) const {
    const auto& view = tensor(name);
    std::filesystem::path file = folder_;
    for (const auto& f : files_)
        if (f.find(name) == &view) file = f.path();
    if (view.type != TensorType::f32 && view.type != TensorType::f16 &&
        view.type != TensorType::bf16)
        throw InferenceError("Tensor " + name + " in " + file.string() + " is " +
                             std::string(tensorTypeName(view.type)) + ", expected F32, F16 or BF16");
    checkTensor(file, view, view.type, {std::int64_t(size)});
    std::vector<float> values(size);
    if (view.type == TensorType::f32) {
        const auto data = view.as<float>();
        values.assign(data.begin(), data.end());
    } else {
        const auto data = view.as<std::uint16_t>();
        for (std::size_t i = 0; i < size; ++i)
            values[i] = view.type == TensorType::bf16 ? bfloat16ToFloat(data[i]) : halfToFloat(data[i]);
    }
    return values;
}

std::size_t Qwen3Weights::bytesReadPerToken() const noexcept {
    const auto bytes = [](const QuantizedMatrix& m) {
        const std::size_t parameter = m.parameterType == TensorType::f32 ? 4 : 2;
        return m.rows * m.cols / 2 + 2 * m.rows * m.groups() * parameter;
    };
    std::size_t total = bytes(outputProjection_);
    for (const auto& l : layers_)
        total += bytes(l.queryProjection) + bytes(l.keyProjection) + bytes(l.valueProjection) +
                 bytes(l.outputProjection) + bytes(l.gateProjection) + bytes(l.upProjection) +
                 bytes(l.downProjection);
    return total;
}

}  // namespace murmurline
