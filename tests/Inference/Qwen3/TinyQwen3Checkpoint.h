#pragma once

// Writes a small random Qwen3 checkpoint folder in the layout of the 4-bit MLX repositories:
// "config.json" with its "quantization" block, and "model.safetensors" holding, per linear
// layer, U32 words of eight 4-bit codes, BF16 scales and BF16 biases, plus BF16 norm vectors.
// Weights are drawn as floats and quantized the way MLX does (per group: bias = min,
// scale = (max - min) / 15, q = round((w - bias) / scale)).

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "Inference/Core/SafetensorsWriter.h"
#include "Inference/Qwen3/RandomQuantizedMatrix.h"

namespace murmurline::testing {

struct TinyQwen3Shape {
    int hidden = 128;
    int layers = 2;
    int heads = 4;
    int keyValueHeads = 2;
    int headDim = 64;
    int intermediate = 256;
    int vocabulary = 320;
    int groupSize = 64;
    bool tied = true;
    std::uint32_t seed = 1;
};

class TinyQwen3Checkpoint {
public:
    explicit TinyQwen3Checkpoint(TinyQwen3Shape shape = {}) : shape_(shape), random_(shape.seed) {
        const int q = shape.heads * shape.headDim, kv = shape.keyValueHeads * shape.headDim;
        linear("model.embed_tokens", shape.vocabulary, shape.hidden, 1.0f);
        if (!shape.tied) linear("lm_head", shape.vocabulary, shape.hidden, 0.1f);
        norm("model.norm.weight", shape.hidden);
        for (int l = 0; l < shape.layers; ++l) {
            const std::string p = "model.layers." + std::to_string(l) + ".";
            norm(p + "input_layernorm.weight", shape.hidden);
            norm(p + "post_attention_layernorm.weight", shape.hidden);
            norm(p + "self_attn.q_norm.weight", shape.headDim);
            norm(p + "self_attn.k_norm.weight", shape.headDim);
            linear(p + "self_attn.q_proj", q, shape.hidden, 0.08f);
            linear(p + "self_attn.k_proj", kv, shape.hidden, 0.08f);
            linear(p + "self_attn.v_proj", kv, shape.hidden, 0.08f);
            linear(p + "self_attn.o_proj", shape.hidden, q, 0.08f);
            linear(p + "mlp.gate_proj", shape.intermediate, shape.hidden, 0.08f);
            linear(p + "mlp.up_proj", shape.intermediate, shape.hidden, 0.08f);
            linear(p + "mlp.down_proj", shape.hidden, shape.intermediate, 0.08f);
        }
    }

    nlohmann::json config() const {
        return {{"architectures", {"Qwen3ForCausalLM"}},
                {"model_type", "qwen3"},
                {"hidden_size", shape_.hidden},
                {"num_hidden_layers", shape_.layers},
                {"num_attention_heads", shape_.heads},
                {"num_key_value_heads", shape_.keyValueHeads},
                {"head_dim", shape_.headDim},
                {"intermediate_size", shape_.intermediate},
                {"vocab_size", shape_.vocabulary},
                {"max_position_embeddings", 4096},
                {"rms_norm_eps", 1e-6},
                {"rope_theta", 1000000.0},
                {"rope_scaling", nullptr},
                {"attention_bias", false},
                {"hidden_act", "silu"},
                {"tie_word_embeddings", shape_.tied},
                {"use_sliding_window", false},
                {"bos_token_id", 1},
                {"eos_token_id", 2},
                {"torch_dtype", "bfloat16"},
                {"quantization", {{"group_size", shape_.groupSize}, {"bits", 4}}}};
    }

    SafetensorsWriter& writer() { return writer_; }

    // Writes the folder; `editConfig` and `editHeader` may change what is written.
    void write(const std::filesystem::path& folder,
               const std::function<void(nlohmann::json&)>& editConfig = {},
               const std::function<void(nlohmann::json&)>& editHeader = {}) const {
        std::filesystem::create_directories(folder);
        auto json = config();
        if (editConfig) editConfig(json);
        std::ofstream(folder / "config.json") << json.dump(2);
        auto header = writer_.header();
        if (editHeader) editHeader(header);
        writer_.write(folder / "model.safetensors", header);
    }

private:
    void norm(const std::string& name, int size) {
        std::uniform_real_distribution<float> unit(0.8f, 1.2f);
        std::vector<std::uint16_t> values(static_cast<std::size_t>(size));
        for (auto& v : values) v = floatToBfloat16(unit(random_));
        writer_.add(name, "BF16", {size}, values);
    }

    void linear(const std::string& prefix, int rows, int cols, float spread) {
        std::normal_distribution<float> normal(0.0f, spread);
        const int groups = cols / shape_.groupSize;
        std::vector<std::uint32_t> words(std::size_t(rows) * std::size_t(cols) / 8, 0);
        std::vector<std::uint16_t> scales(std::size_t(rows) * std::size_t(groups));
        std::vector<std::uint16_t> biases(scales.size());
        std::vector<float> group(std::size_t(shape_.groupSize));
        for (int r = 0; r < rows; ++r)
            for (int g = 0; g < groups; ++g) {
                for (auto& v : group) v = normal(random_);
                const float low = *std::min_element(group.begin(), group.end());
                const float high = *std::max_element(group.begin(), group.end());
                const std::uint16_t scaleBits = floatToBfloat16((high - low) / 15.0f);
                const std::uint16_t biasBits = floatToBfloat16(low);
                const float scale = bfloat16ToFloat(scaleBits), bias = bfloat16ToFloat(biasBits);
                scales[std::size_t(r * groups + g)] = scaleBits;
                biases[std::size_t(r * groups + g)] = biasBits;
                for (int i = 0; i < shape_.groupSize; ++i) {
                    const long code = std::clamp(std::lround((group[std::size_t(i)] - bias) / scale), 0L, 15L);
                    const std::size_t index = std::size_t(r) * std::size_t(cols) +
                                              std::size_t(g * shape_.groupSize + i);
                    words[index / 8] |= std::uint32_t(code) << (4 * (index % 8));
                }
            }
        writer_.add(prefix + ".weight", "U32", {rows, cols / 8}, words);
        writer_.add(prefix + ".scales", "BF16", {rows, groups}, scales);
        writer_.add(prefix + ".biases", "BF16", {rows, groups}, biases);
    }

    TinyQwen3Shape shape_;
    std::mt19937 random_;
    SafetensorsWriter writer_;
};

}  // namespace murmurline::testing
