#include "Inference/Qwen3/Qwen3Config.h"

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "Inference/Core/ForeignJson.h"
#include "Inference/Core/InferenceError.h"

namespace murmurline {

namespace {

using Json = nlohmann::json;

[[noreturn]] void unsupported(const std::filesystem::path& file, const std::string& what) {
    throw InferenceError(file.string() + " describes a model this runtime does not support: " +
                         what);
}

[[noreturn]] void malformed(const std::filesystem::path& file, const char* key, const std::string& what) {
    throw InferenceError(file.string() + " has a \"" + key + "\" that " + what);
}

// Every size of a real checkpoint is far below this, so that products of two sizes cannot
// overflow and a size taken from a hostile file cannot ask for absurd memory.
constexpr std::uint64_t maximumSize = std::uint64_t{1} << 24;

std::size_t positive(const Json& json, const char* key, const std::filesystem::path& file) {
    if (!json.contains(key) || !json[key].is_number_unsigned() || json[key].get<std::uint64_t>() == 0)
        throw InferenceError(file.string() + " lacks a positive integer \"" + key + "\"");
    if (json[key].get<std::uint64_t>() > maximumSize)
        malformed(file, key, "is larger than " + std::to_string(maximumSize));
    return static_cast<std::size_t>(json[key].get<std::uint64_t>());
}

bool flag(const Json& json, const char* key, bool fallback, const std::filesystem::path& file) {
    if (!json.contains(key) || json[key].is_null()) return fallback;
    if (!json[key].is_boolean()) malformed(file, key, "is not true or false");
    return json[key].get<bool>();
}

std::string textField(const Json& json, const char* key, const std::string& fallback, const std::filesystem::path& file) {
    if (!json.contains(key) || json[key].is_null()) return fallback;
    if (!json[key].is_string()) malformed(file, key, "is not a string: " + jsonExcerpt(json[key]));
    return json[key].get<std::string>();
}

double positiveNumber(const Json& json, const char* key, double fallback, const std::filesystem::path& file) {
    if (!json.contains(key) || json[key].is_null()) return fallback;
    if (!json[key].is_number()) malformed(file, key, "is not a number: " + jsonExcerpt(json[key]));
    const auto value = json[key].get<double>();
    if (!std::isfinite(value) || value <= 0) malformed(file, key, "is not a positive number");
    return value;
}

std::int32_t tokenId(const Json& id, const std::filesystem::path& file) {
    // A 64-bit id read as 32 bits would silently name another token.
    if (!id.is_number_integer() || (id.is_number_unsigned() ? id.get<std::uint64_t>() > 0x7FFFFFFFu
                                                            : (id.get<std::int64_t>() < 0 || id.get<std::int64_t>() > 0x7FFFFFFF)))
        malformed(file, "eos_token_id", "is not a token id: " + jsonExcerpt(id));
    return static_cast<std::int32_t>(id.get<std::int64_t>());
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
        json = parseForeignJson(text);
    } catch (const Json::exception& error) {
        throw InferenceError(file.string() + " is not valid JSON: " + error.what());
    } catch (const ForeignJsonTooDeep& error) {
        throw InferenceError(file.string() + " is malformed: " + error.what());
    }
    if (!json.is_object()) throw InferenceError(file.string() + " is not a JSON object");

    const auto modelType = textField(json, "model_type", std::string(), file);
    if (modelType != "qwen3") unsupported(file, "model_type " + quotedExcerpt(modelType) + ", not \"qwen3\"");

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
    config.rmsNormEpsilon = positiveNumber(json, "rms_norm_eps", config.rmsNormEpsilon, file);
    config.ropeTheta = positiveNumber(json, "rope_theta", config.ropeTheta, file);
    config.tieWordEmbeddings = flag(json, "tie_word_embeddings", false, file);

    if (json.contains("eos_token_id") && !json["eos_token_id"].is_null()) {
        const auto& eos = json["eos_token_id"];
        if (eos.is_array())
            for (const auto& id : eos) config.endTokenIds.push_back(tokenId(id, file));
        else
            config.endTokenIds.push_back(tokenId(eos, file));
    }

    const auto activation = textField(json, "hidden_act", "silu", file);
    if (activation != "silu") unsupported(file, "hidden_act " + quotedExcerpt(activation));
    if (json.contains("rope_scaling") && !json["rope_scaling"].is_null())
        unsupported(file, "rope_scaling " + jsonExcerpt(json["rope_scaling"]));
    if (flag(json, "attention_bias", false, file)) unsupported(file, "attention_bias");
    if (flag(json, "use_sliding_window", false, file)) unsupported(file, "use_sliding_window");
    if (config.queryHeads % config.keyValueHeads != 0)
        unsupported(file, "num_attention_heads is not a multiple of num_key_value_heads");
    if (config.headDim % 2 != 0) unsupported(file, "an odd head_dim");

    if (!json.contains("quantization") || !json["quantization"].is_object())
        unsupported(file, "weights that are not quantized (no \"quantization\")");
    const auto& quantization = json["quantization"];
    config.groupSize = positive(quantization, "group_size", file);
    config.bits = positive(quantization, "bits", file);
    if (textField(quantization, "mode", "affine", file) != "affine")
        unsupported(file, "quantization mode " + jsonExcerpt(quantization["mode"]));
    if (config.bits != 4) unsupported(file, std::to_string(config.bits) + "-bit quantization");
    if (config.groupSize != 32 && config.groupSize != 64 && config.groupSize != 128)
        unsupported(file, "quantization group_size " + std::to_string(config.groupSize));
    for (const auto& [key, value] : quantization.items())
        if (value.is_object() || value.is_boolean())
            unsupported(file, "a per-layer quantization setting for " + quotedExcerpt(key));
    // The kernels walk rows in blocks of 128 values.
    for (const auto& [name, size] :
         {std::pair{"hidden_size", config.hiddenSize},
          std::pair{"intermediate_size", config.intermediateSize},
          std::pair{"num_attention_heads × head_dim", config.queryHeads * config.headDim}})
        if (size % 128 != 0) unsupported(file, std::string(name) + " not a multiple of 128");
    return config;
}

}  // namespace murmurline
