#include "Inference/Parakeet/ParakeetConfig.h"

#include <nlohmann/json.hpp>

#include "Inference/Core/ForeignJson.h"
#include "Inference/Core/InferenceError.h"

#include <cmath>

namespace murmurline {

namespace {

using nlohmann::json;

[[noreturn]] void wrong(const char* key, const char* what) {
    throw InferenceError(std::string("config.json: \"") + key + "\" " + what);
}

// Far above any real size, low enough that the products the model computes in int stay exact.
constexpr std::int64_t maximumInteger = 1 << 20;

int integerOf(const json& value, const char* key) {
    // A float, even a whole one, or an integer outside the range would not convert exactly.
    if (!value.is_number_integer()) wrong(key, "has the wrong type: not an integer");
    const bool tooLarge = value.is_number_unsigned() ? value.get<std::uint64_t>() > std::uint64_t(maximumInteger)
                                                     : std::llabs(value.get<std::int64_t>()) > maximumInteger;
    if (tooLarge) wrong(key, "is out of range");
    return static_cast<int>(value.get<std::int64_t>());
}

void read(const json& section, const char* key, int& into) {
    auto it = section.find(key);
    if (it != section.end() && !it->is_null()) into = integerOf(*it, key);
}

void read(const json& section, const char* key, double& into) {
    auto it = section.find(key);
    if (it == section.end() || it->is_null()) return;
    if (!it->is_number()) wrong(key, "has the wrong type: not a number");
    into = it->get<double>();
    if (!std::isfinite(into)) wrong(key, "is not a finite number");
}

void read(const json& section, const char* key, bool& into) {
    auto it = section.find(key);
    if (it == section.end() || it->is_null()) return;
    if (!it->is_boolean()) wrong(key, "has the wrong type: not true or false");
    into = it->get<bool>();
}

void read(const json& section, const char* key, std::string& into) {
    auto it = section.find(key);
    if (it == section.end() || it->is_null()) return;
    if (!it->is_string()) wrong(key, "has the wrong type: not a string");
    into = it->get<std::string>();
}

void read(const json& section, const char* key, std::vector<int>& into) {
    auto it = section.find(key);
    if (it == section.end() || it->is_null()) return;
    if (!it->is_array()) wrong(key, "has the wrong type: not a list");
    into.clear();
    for (const auto& item : *it) into.push_back(integerOf(item, key));
}

void read(const json& section, const char* key, std::vector<std::string>& into) {
    auto it = section.find(key);
    if (it == section.end() || it->is_null()) return;
    if (!it->is_array()) wrong(key, "has the wrong type: not a list");
    into.clear();
    for (const auto& item : *it) {
        if (!item.is_string()) wrong(key, "has the wrong type: an entry is not a string");
        into.push_back(item.get<std::string>());
    }
}

const json& section(const json& root, const char* key) {
    static const json empty = json::object();
    auto it = root.find(key);
    if (it == root.end() || it->is_null()) return empty;
    if (!it->is_object()) throw InferenceError(std::string("config.json: \"") + key + "\" is not an object");
    return *it;
}

void require(bool condition, const char* what) {
    if (!condition) throw InferenceError(std::string("config.json: ") + what);
}

}  // namespace

int ParakeetConfig::Encoder::subsamplingSteps() const {
    int steps = 0;
    for (int factor = subsamplingFactor; factor > 1; factor /= 2) ++steps;
    return steps;
}

int ParakeetConfig::Encoder::subsampledFeatures() const {
    int bins = featIn;
    for (int i = 0; i < subsamplingSteps(); ++i) bins = (bins - 1) / 2 + 1;
    return bins;
}

std::int64_t ParakeetConfig::Encoder::outputLength(std::int64_t featureFrames) const {
    std::int64_t frames = featureFrames;
    for (int i = 0; i < subsamplingSteps(); ++i) frames = frames <= 0 ? 0 : (frames - 1) / 2 + 1;
    return frames;
}

ParakeetConfig ParakeetConfig::fromJson(std::string_view text) {
    json root;
    try {
        root = parseForeignJson(text);
    } catch (const json::exception&) {
        throw InferenceError("config.json is not a JSON object");
    } catch (const ForeignJsonTooDeep& error) {
        throw InferenceError(std::string("config.json is malformed: ") + error.what());
    }
    if (!root.is_object()) throw InferenceError("config.json is not a JSON object");

    ParakeetConfig config;
    const json& pre = section(root, "preprocessor");
    auto& p = config.preprocessor;
    read(pre, "sample_rate", p.sampleRate);
    read(pre, "window_size", p.windowSize);
    read(pre, "window_stride", p.windowStride);
    read(pre, "n_fft", p.nFft);
    read(pre, "features", p.features);
    read(pre, "window", p.window);
    read(pre, "normalize", p.normalize);
    read(pre, "preemph", p.preemphasis);
    read(pre, "mag_power", p.magnitudePower);
    read(pre, "log_zero_guard_value", p.logZeroGuard);

    const json& enc = section(root, "encoder");
    auto& e = config.encoder;
    read(enc, "feat_in", e.featIn);
    read(enc, "n_layers", e.layers);
    read(enc, "d_model", e.dModel);
    read(enc, "n_heads", e.heads);
    read(enc, "ff_expansion_factor", e.ffExpansion);
    read(enc, "subsampling_factor", e.subsamplingFactor);
    read(enc, "subsampling_conv_channels", e.subsamplingChannels);
    read(enc, "conv_kernel_size", e.convKernelSize);
    read(enc, "pos_emb_max_len", e.posEmbMaxLen);
    read(enc, "use_bias", e.useBias);
    read(enc, "xscaling", e.xscaling);
    std::string attention = "rel_pos", subsampling = "dw_striding";
    read(enc, "self_attention_model", attention);
    read(enc, "subsampling", subsampling);
    require(attention == "rel_pos", "only relative-position self-attention is supported");
    require(subsampling == "dw_striding", "only depthwise-striding subsampling is supported");

    const json& dec = section(root, "decoder");
    read(dec, "vocab_size", config.decoder.vocabSize);
    const json& prednet = section(dec, "prednet");
    read(prednet, "pred_hidden", config.decoder.predHidden);
    read(prednet, "pred_rnn_layers", config.decoder.predRnnLayers);

    const json& joint = section(root, "joint");
    read(joint, "num_extra_outputs", config.joint.numExtraOutputs);
    read(joint, "vocabulary", config.joint.vocabulary);
    const json& jointnet = section(joint, "jointnet");
    read(jointnet, "joint_hidden", config.joint.jointHidden);
    read(jointnet, "activation", config.joint.activation);

    const json& decoding = section(root, "decoding");
    read(decoding, "durations", config.durations);
    const json& greedy = section(decoding, "greedy");
    read(greedy, "max_symbols", config.maxSymbolsPerFrame);

    require(p.sampleRate > 0 && p.nFft > 0 && p.features > 0, "preprocessor sizes must be positive");
    // Checked in floating point before the lengths are rounded to int.
    require(p.windowSize > 0 && p.windowSize * p.sampleRate <= p.nFft, "window_size must fit in n_fft");
    require(p.windowLength() > 0, "window_size must fit in n_fft");
    require(p.windowStride > 0 && p.windowStride * p.sampleRate <= maximumInteger, "window_stride must be positive");
    require(p.hopLength() > 0, "window_stride must be positive");
    require(p.window == "hann", "only the hann window is supported");
    require(p.normalize == "per_feature", "only per_feature normalization is supported");
    require(e.layers > 0 && e.dModel > 0 && e.heads > 0 && e.dModel % e.heads == 0,
            "d_model must be a positive multiple of n_heads");
    require(e.dModel % 2 == 0, "d_model must be even");
    require(e.ffExpansion > 0 && std::int64_t{e.dModel} * e.ffExpansion <= maximumInteger,
            "ff_expansion_factor must be positive and small");
    require(e.featIn > 0 && e.subsamplingChannels > 0 && e.convKernelSize > 0, "encoder sizes must be positive");
    require(e.subsamplingFactor >= 2 && (e.subsamplingFactor & (e.subsamplingFactor - 1)) == 0,
            "subsampling_factor must be a power of two");
    require(e.convKernelSize % 2 == 1, "conv_kernel_size must be odd");
    require(e.featIn == p.features, "encoder feat_in must equal the preprocessor's features");
    require(e.posEmbMaxLen > 0, "pos_emb_max_len must be positive");
    require(config.decoder.vocabSize > 0 && config.decoder.predHidden > 0 && config.decoder.predRnnLayers > 0,
            "decoder sizes must be positive");
    require(config.joint.activation == "relu", "only the relu joint activation is supported");
    require(!config.durations.empty(), "decoding durations must not be empty");
    require(config.joint.numExtraOutputs == static_cast<int>(config.durations.size()),
            "joint num_extra_outputs must equal the number of durations");
    for (int d : config.durations) require(d >= 0, "durations must not be negative");
    require(config.maxSymbolsPerFrame > 0, "max_symbols must be positive");
    require(static_cast<int>(config.joint.vocabulary.size()) == config.decoder.vocabSize,
            "the joint vocabulary must hold vocab_size pieces");
    return config;
}

}  // namespace murmurline
