#pragma once

// Writes Parakeet TDT models with random weights in the published safetensors layout, for
// the tests (tiny shapes) and the benchmark (the real shapes).

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Inference/Parakeet/ParakeetTensorFileWriter.h"

namespace murmurline::testing {

struct ParakeetTestShape {
    int features = 32;
    int layers = 2;
    int dModel = 64;
    int heads = 4;
    int ffExpansion = 4;
    int subsamplingChannels = 8;
    int convKernel = 9;
    int vocab = 30;
    int predHidden = 32;
    int predLayers = 2;
    int jointHidden = 32;
    bool useBias = true;
    bool xscaling = true;

    static ParakeetTestShape fullSize() {
        return {128, 24, 1024, 8, 4, 256, 9, 8192, 640, 2, 640, true, true};
    }
};

class ParakeetRandomWeights {
public:
    explicit ParakeetRandomWeights(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}

    // Uniform in [-scale, scale].
    std::vector<float> uniform(std::size_t count, float scale) {
        std::vector<float> values(count);
        for (auto& v : values) v = scale * (2.0f * next() - 1.0f);
        return values;
    }

private:
    float next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return static_cast<float>(state_ >> 40) / static_cast<float>(1ull << 24);
    }
    std::uint64_t state_;
};

// Pieces that spell English text: common words whole, then every letter, digit and mark
// with and without a word start, so that any such text has tokens, a real model's number of
// them for the common words.
inline std::vector<std::string> parakeetSpellingPieces() {
    static const char* const words[] = {
        "the", "and", "to", "of", "a", "in", "is", "it", "you", "that", "we", "for", "on", "with", "at", "be",
        "this", "have", "from", "or", "by", "but", "not", "are", "was", "as", "me", "my", "so", "if", "our",
        "please", "call", "back", "tomorrow", "morning", "bring", "blue", "folder", "met", "station", "little",
        "after", "nine", "walked", "office", "together", "plan", "spring", "release", "still", "needs", "review",
        "design", "team", "thinks", "budget", "fine", "she", "wants", "numbers", "checked", "again", "lunch",
        "talked", "about", "hiring", "two", "more", "people", "support", "desk", "maria", "The", "We", "Please",
        "Maria", "After", "I", "It", "This"};
    const std::string wordStart = "\xE2\x96\x81";
    std::vector<std::string> pieces;
    for (const char* word : words) pieces.push_back(wordStart + word);
    const std::string characters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.,?!'-:";
    for (const char c : characters) {
        pieces.push_back(wordStart + c);
        pieces.push_back(std::string(1, c));
    }
    return pieces;
}

// The pieces of a test model: a vocabulary large enough to hold the spelling pieces starts
// with them (so that the benchmarks' models can be made to say a given text), the rest are
// letters and letter-number pairs.
inline std::vector<std::string> parakeetTestVocabulary(int size) {
    std::vector<std::string> pieces;
    pieces.push_back("<unk>");
    if (const auto spelling = parakeetSpellingPieces(); static_cast<int>(spelling.size()) < size)
        pieces.insert(pieces.end(), spelling.begin(), spelling.end());
    for (int i = static_cast<int>(pieces.size()); i < size; ++i) {
        std::string piece = (i % 3 == 1) ? "\xE2\x96\x81" : "";
        piece += static_cast<char>('a' + i % 26);
        if (i >= 26) piece += std::to_string(i / 26);
        pieces.push_back(piece);
    }
    return pieces;
}

inline nlohmann::json parakeetTestConfig(const ParakeetTestShape& s) {
    using nlohmann::json;
    return json{
        {"target", "nemo.collections.asr.models.rnnt_bpe_models.EncDecRNNTBPEModel"},
        {"preprocessor",
         {{"sample_rate", 16000}, {"normalize", "per_feature"}, {"window_size", 0.025}, {"window_stride", 0.01},
          {"window", "hann"}, {"features", s.features}, {"n_fft", 512}, {"dither", 1e-05}, {"pad_to", 0}}},
        {"encoder",
         {{"feat_in", s.features}, {"n_layers", s.layers}, {"d_model", s.dModel}, {"n_heads", s.heads},
          {"ff_expansion_factor", s.ffExpansion}, {"subsampling_factor", 8}, {"self_attention_model", "rel_pos"},
          {"subsampling", "dw_striding"}, {"conv_kernel_size", s.convKernel},
          {"subsampling_conv_channels", s.subsamplingChannels}, {"pos_emb_max_len", 5000}, {"use_bias", s.useBias},
          {"xscaling", s.xscaling}}},
        {"decoder",
         {{"blank_as_pad", true}, {"vocab_size", s.vocab},
          {"prednet", {{"pred_hidden", s.predHidden}, {"pred_rnn_layers", s.predLayers}}}}},
        {"joint",
         {{"num_classes", s.vocab}, {"vocabulary", parakeetTestVocabulary(s.vocab)}, {"num_extra_outputs", 5},
          {"jointnet",
           {{"joint_hidden", s.jointHidden}, {"activation", "relu"}, {"encoder_hidden", s.dModel},
            {"pred_hidden", s.predHidden}}}}},
        {"decoding", {{"model_type", "tdt"}, {"durations", {0, 1, 2, 3, 4}}, {"greedy", {{"max_symbols", 10}}}}},
        {"model_defaults", {{"tdt_durations", {0, 1, 2, 3, 4}}}},
    };
}

// Lets a test damage the file: change a tensor's shape (its values are drawn for the new
// shape) or return false to leave the tensor out.
using ParakeetTensorEdit = std::function<bool(const std::string& name, std::vector<std::int64_t>& shape)>;

// Every tensor of the model, named and shaped as the published conversion has them.
inline void writeParakeetTestModel(const std::filesystem::path& folder, const ParakeetTestShape& s,
                                   std::uint64_t seed = 1, const ParakeetTensorEdit& edit = {}) {
    std::filesystem::create_directories(folder);
    {
        std::ofstream config(folder / "config.json");
        config << parakeetTestConfig(s).dump(2);
    }
    ParakeetRandomWeights random(seed);
    ParakeetTensorFileWriter writer;
    using Shape = std::vector<std::int64_t>;
    auto add = [&](const std::string& name, Shape shape, float scale) {
        if (edit && !edit(name, shape)) return;
        std::int64_t count = 1;
        for (auto d : shape) count *= d;
        writer.addFloats(name, shape, random.uniform(count, scale));
    };
    auto addConstant = [&](const std::string& name, Shape shape, float base, float spread) {
        if (edit && !edit(name, shape)) return;
        auto values = random.uniform(shape[0], spread);
        for (auto& v : values) v += base;
        writer.addFloats(name, shape, values);
    };
    auto fan = [](int in) { return 1.0f / std::sqrt(static_cast<float>(in)); };
    const std::int64_t d = s.dModel, c = s.subsamplingChannels, ff = static_cast<std::int64_t>(s.dModel) * s.ffExpansion;
    int bins = s.features;
    for (int i = 0; i < 3; ++i) bins = (bins - 1) / 2 + 1;

    add("encoder.pre_encode.conv.0.weight", {c, 3, 3, 1}, fan(9));
    add("encoder.pre_encode.conv.0.bias", {c}, 0.1f);
    for (int step = 1; step < 3; ++step) {
        const std::string dw = "encoder.pre_encode.conv." + std::to_string(3 * step - 1);
        const std::string pw = "encoder.pre_encode.conv." + std::to_string(3 * step);
        add(dw + ".weight", {c, 3, 3, 1}, fan(9));
        add(dw + ".bias", {c}, 0.1f);
        add(pw + ".weight", {c, 1, 1, c}, fan(static_cast<int>(c)));
        add(pw + ".bias", {c}, 0.1f);
    }
    add("encoder.pre_encode.out.weight", {d, c * bins}, fan(static_cast<int>(c * bins)));
    add("encoder.pre_encode.out.bias", {d}, 0.1f);
    for (int l = 0; l < s.layers; ++l) {
        const std::string p = "encoder.layers." + std::to_string(l) + ".";
        for (const char* norm : {"norm_feed_forward1", "norm_self_att", "norm_conv", "norm_feed_forward2", "norm_out"}) {
            addConstant(p + norm + ".weight", {d}, 1.0f, 0.2f);
            add(p + norm + ".bias", {d}, 0.1f);
        }
        auto linear = [&](const std::string& name, std::int64_t out, std::int64_t in, bool bias, bool conv = false) {
            add(name + ".weight", conv ? Shape{out, 1, in} : Shape{out, in}, fan(static_cast<int>(in)));
            if (bias) add(name + ".bias", {out}, 0.05f);
        };
        for (const char* f : {"feed_forward1", "feed_forward2"}) {
            linear(p + f + ".linear1", ff, d, s.useBias);
            linear(p + f + ".linear2", d, ff, s.useBias);
        }
        for (const char* n : {"linear_q", "linear_k", "linear_v", "linear_out"}) linear(p + "self_attn." + n, d, d, s.useBias);
        linear(p + "self_attn.linear_pos", d, d, false);
        add(p + "self_attn.pos_bias_u", {s.heads, d / s.heads}, 0.2f);
        add(p + "self_attn.pos_bias_v", {s.heads, d / s.heads}, 0.2f);
        linear(p + "conv.pointwise_conv1", 2 * d, d, s.useBias, true);
        add(p + "conv.depthwise_conv.weight", {d, s.convKernel, 1}, fan(s.convKernel));
        if (s.useBias) add(p + "conv.depthwise_conv.bias", {d}, 0.05f);
        addConstant(p + "conv.batch_norm.weight", {d}, 1.0f, 0.2f);
        add(p + "conv.batch_norm.bias", {d}, 0.1f);
        add(p + "conv.batch_norm.running_mean", {d}, 0.1f);
        addConstant(p + "conv.batch_norm.running_var", {d}, 1.0f, 0.3f);
        linear(p + "conv.pointwise_conv2", d, d, s.useBias, true);
    }
    const std::int64_t h = s.predHidden, j = s.jointHidden;
    add("decoder.prediction.embed.weight", {s.vocab + 1, h}, 1.0f);
    for (int l = 0; l < s.predLayers; ++l) {
        const std::string p = "decoder.prediction.dec_rnn.lstm." + std::to_string(l);
        add(p + ".Wx", {4 * h, h}, fan(static_cast<int>(h)));
        add(p + ".Wh", {4 * h, h}, fan(static_cast<int>(h)));
        add(p + ".bias", {4 * h}, 0.1f);
    }
    add("joint.pred.weight", {j, h}, fan(static_cast<int>(h)));
    add("joint.pred.bias", {j}, 0.1f);
    add("joint.enc.weight", {j, d}, fan(static_cast<int>(d)));
    add("joint.enc.bias", {j}, 0.1f);
    add("joint.joint_net.2.weight", {s.vocab + 1 + 5, j}, 2.0f * fan(static_cast<int>(j)));
    add("joint.joint_net.2.bias", {s.vocab + 1 + 5}, 0.5f);
    writer.write(folder / "model.safetensors");
}

// Speech-like test audio: a few harmonics gliding in pitch under a slow envelope, with a
// little noise, so that every mel band and frame carries energy.
inline std::vector<float> parakeetTestAudio(std::size_t samples, std::uint64_t seed = 7) {
    ParakeetRandomWeights random(seed);
    const auto noise = random.uniform(samples, 0.01f);
    std::vector<float> audio(samples);
    double phase = 0.0;
    for (std::size_t i = 0; i < samples; ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        const double pitch = 140.0 + 60.0 * std::sin(2.0 * 3.14159265358979 * 0.7 * t);
        phase += 2.0 * 3.14159265358979 * pitch / 16000.0;
        const double envelope = 0.5 + 0.5 * std::sin(2.0 * 3.14159265358979 * 2.3 * t);
        double v = 0.0;
        for (int harmonic = 1; harmonic <= 6; ++harmonic) v += std::sin(harmonic * phase) / harmonic;
        audio[i] = static_cast<float>(0.2 * envelope * v) + noise[i];
    }
    return audio;
}

}  // namespace murmurline::testing
