#include "Inference/Qwen3/Qwen3Config.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "Inference/Core/InferenceError.h"

namespace murmurline {

namespace {

using Json = nlohmann::json;

[[noreturn]] void unsupported(const std::filesystem::path& file, const std::string& what) {
    throw InferenceError(file.string() + " describes a model this runtime does not support: " +
                         what);
}

std::size_t positive(const Json& json, const char* key, const std::filesystem::path& file) {
    if (!json.contains(key) || !json[key].is_number_unsigned() || json[key].get<std::size_t>() == 0)
        throw InferenceError(file.string() + " lacks a positive integer \"" + key + "\"");
    return json[key].get<std::size_t>();
}

bool flag(const Json& json, const char* key, bool fallback) {
    return json.contains(key) && json[key].is_boolean() ? json[key].get<bool>() : fallback;
}

}  // namespace

Qwen3Config Qwen3Config::load(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw InferenceError("Cannot read " + file.string());
    std::ostringstream text;
    text << in.rdbuf();
    return parse(text.str(), file);
}

Qwen3Config Qwen3Config::parse(std::string_view text, const std::filesystem::path& file) {
    Json json;
    try {
        json = Json::parse(text);
    } catch (const Json::exception& error) {
        throw InferenceError(file.string() + " is not valid JSON: " + error.what());
    }
    if (!json.is_object()) throw InferenceError(file.string() + " is not a JSON object");

    const auto modelType = json.value("model_type", std::string());
    if (modelType != "qwen3") unsupported(file, "model_type \"" + modelType + "\", not \"qwen3\"");

    Qwen3Config config;
    config.hiddenSize = positive(json, "hidden_size", file);
    config.layerCount = positive(json, "num_hidden_layers", file);
    config.queryHeads = positive(json, "num_attention_heads", file);
    config.keyValueHeads = json.contains("num_key_value_heads")
                               ? positive(json, "num_key_value_heads", file)
                               : config.queryHeads;
    config.headDim = json.contains("head_dim") ? positive(json, "head_dim", file)
                                               : config.hiddenSize / config.queryHeads;
    config.intermediateSize = positive(json, "intermediate_size", file);
    config.vocabularySize = positive(json, "vocab_size", file);
    config.maxPositions = json.contains("max_position_embeddings")
                              ? positive(json, "max_position_embeddings", file)
                              : 40960;
    if (json.contains("rms_norm_eps") && json["rms_norm_eps"].is_number())
        config.rmsNormEpsilon = json["rms_norm_eps"].get<double>();
    if (json.contains("rope_theta") && json["rope_theta"].is_number())
        config.ropeTheta = json["rope_theta"].get<double>();
    config.tieWordEmbeddings = flag(json, "tie_word_embeddings", false);

    if (json.contains("eos_token_id")) {
        const auto& eos = json["eos_token_id"];
        if (eos.is_number_integer()) config.endTokenIds.push_back(eos.get<std::int32_t>());
        else if (eos.is_array())
            for (const auto& id : eos)
                if (id.is_number_integer()) config.endTokenIds.push_back(id.get<std::int32_t>());
    }

    if (json.value("hidden_act", std::string("silu")) != "silu")
        unsupported(file, "hidden_act \"" + json["hidden_act"].get<std::string>() + "\"");
    if (json.contains("rope_scaling") && !json["rope_scaling"].is_null())
        unsupported(file, "rope_scaling " + json["rope_scaling"].dump());
    if (flag(json, "attention_bias", false)) unsupported(file, "attention_bias");
    if (flag(json, "use_sliding_window", false)) unsupported(file, "use_sliding_window");
    if (config.queryHeads % config.keyValueHeads != 0)
        unsupported(file, "num_attention_heads is not a multiple of num_key_value_heads");
    if (config.headDim % 2 != 0) unsupported(file, "an odd head_dim");

    if (!json.contains("quantization") || !json["quantization"].is_object())
        unsupported(file, "weights that are not quantized (no \"quantization\")");
    const auto& quantization = json["quantization"];
    config.groupSize = positive(quantization, "group_size", file);
    config.bits = positive(quantization, "bits", file);
    if (quantization.contains("mode") && quantization["mode"] != "affine")
        unsupported(file, "quantization mode " + quantization["mode"].dump());
    if (config.bits != 4) unsupported(file, std::to_string(config.bits) + "-bit quantization");
    if (config.groupSize != 32 && config.groupSize != 64 && config.groupSize != 128)
        unsupported(file, "quantization group_size " + std::to_string(config.groupSize));
    for (const auto& [key, value] : quantization.items())
        if (value.is_object() || value.is_boolean())
            unsupported(file, "a per-layer quantization setting for \"" + key + "\"");
    // The kernels walk rows in blocks of 128 values.
    for (const auto& [name, size] :
         {std::pair{"hidden_size", config.hiddenSize},
          std::pair{"intermediate_size", config.intermediateSize},
          std::pair{"num_attention_heads × head_dim", config.queryHeads * config.headDim}})
        if (size % 128 != 0) unsupported(file, std::string(name) + " not a multiple of 128");
    return config;
}

}  // namespace murmurline
