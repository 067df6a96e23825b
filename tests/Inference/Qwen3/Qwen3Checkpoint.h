/*
 * Builds a checkpoint folder from a shape alone. A list of tensors is assembled first and then
 * walked twice, once to assign each tensor its byte range in the safetensors header and once to
 * write the data, so both passes have to keep the list's order. The random codes come from a
 * generator with a constant seed, so the same shape gives the same bytes on each run. A second
 * function adds tokenizer files, copied from another folder, to a checkpoint of the default shape.
 */
#pragma once

// A random Qwen3 checkpoint with any shape (by default Qwen3-0.6B's real one), in the 4-bit
// layout the runtime loads: config.json and model.safetensors. The codes are random bytes and
// the scales, biases and norms constants.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace murmurline::testing {

struct Qwen3CheckpointShape {
    // hidden, intermediate and heads * headDim each serve as a column count below, so each must be
    // a multiple of groupSize and of 8, or the divisions in linear drop a remainder. By default
    // heads * headDim is 2048, twice hidden.
    int hidden = 1024, layers = 28, heads = 16, keyValueHeads = 8, headDim = 128;
    int intermediate = 3072, vocabulary = 151936, groupSize = 64;
};

// Writes config.json and model.safetensors tensor by tensor, so that generating the 340 MB
// file needs no more than one tensor in memory.
inline void writeQwen3Checkpoint(const std::filesystem::path& folder, const Qwen3CheckpointShape& s = {}) {
    std::filesystem::create_directories(folder);
    // These sizes must agree with the tensors listed below. The embeddings are tied because no
    // separate output matrix is written. The end token's id is fixed, so a vocabulary of 151645
    // entries or fewer would not contain it.
    const nlohmann::json config = {
        {"model_type", "qwen3"}, {"hidden_size", s.hidden}, {"num_hidden_layers", s.layers},
        {"num_attention_heads", s.heads}, {"num_key_value_heads", s.keyValueHeads},
        {"head_dim", s.headDim}, {"intermediate_size", s.intermediate},
        {"vocab_size", s.vocabulary}, {"max_position_embeddings", 40960},
        {"rms_norm_eps", 1e-6}, {"rope_theta", 1000000.0}, {"tie_word_embeddings", true},
        {"hidden_act", "silu"}, {"eos_token_id", 151645},
        {"quantization", {{"group_size", s.groupSize}, {"bits", 4}}}};
    std::ofstream(folder / "config.json") << config.dump(2);

    // kind selects the fill in the write loop: 0 random codes, 1 scales, 2 biases, 3 norms. bytes
    // must equal what dtype and shape imply, since the offsets are summed from it.
    struct Tensor { std::string name, dtype; std::vector<std::int64_t> shape; std::uint64_t bytes; int kind; };
    std::vector<Tensor> tensors;
    // One U32 holds eight 4-bit codes: a row of 1024 columns is 128 words, or 512 bytes, and with
    // groups of 64 it has 16 scales and 16 biases of two bytes each.
    const auto linear = [&](const std::string& p, std::int64_t rows, std::int64_t cols) {
        const std::int64_t groups = cols / s.groupSize;
        tensors.push_back({p + ".weight", "U32", {rows, cols / 8}, std::uint64_t(rows * cols / 2), 0});
        tensors.push_back({p + ".scales", "BF16", {rows, groups}, std::uint64_t(rows * groups * 2), 1});
        tensors.push_back({p + ".biases", "BF16", {rows, groups}, std::uint64_t(rows * groups * 2), 2});
    };
    const auto norm = [&](const std::string& name, std::int64_t n) {
        tensors.push_back({name, "BF16", {n}, std::uint64_t(n * 2), 3});
    };
    linear("model.embed_tokens", s.vocabulary, s.hidden);
    norm("model.norm.weight", s.hidden);
    for (int l = 0; l < s.layers; ++l) {
        const std::string p = "model.layers." + std::to_string(l) + ".";
        norm(p + "input_layernorm.weight", s.hidden);
        norm(p + "post_attention_layernorm.weight", s.hidden);
        norm(p + "self_attn.q_norm.weight", s.headDim);
        norm(p + "self_attn.k_norm.weight", s.headDim);
        linear(p + "self_attn.q_proj", s.heads * s.headDim, s.hidden);
        linear(p + "self_attn.k_proj", s.keyValueHeads * s.headDim, s.hidden);
        linear(p + "self_attn.v_proj", s.keyValueHeads * s.headDim, s.hidden);
        linear(p + "self_attn.o_proj", s.hidden, s.heads * s.headDim);
        linear(p + "mlp.gate_proj", s.intermediate, s.hidden);
        linear(p + "mlp.up_proj", s.intermediate, s.hidden);
        linear(p + "mlp.down_proj", s.hidden, s.intermediate);
    }
    // The JSON object sorts its keys, so names appear alphabetically while the offsets follow the
    // list. Offsets count from the first byte after the header.
    nlohmann::json header = nlohmann::json::object();
    std::uint64_t offset = 0;
    for (const auto& t : tensors) {
        header[t.name] = {{"dtype", t.dtype}, {"shape", t.shape}, {"data_offsets", {offset, offset + t.bytes}}};
        offset += t.bytes;
    }
    // Trailing spaces are valid JSON and are counted in the length, so with the 8-byte length in
    // front the data starts at a multiple of 8.
    std::string text = header.dump();
    while (text.size() % 8 != 0) text += ' ';
    std::ofstream out(folder / "model.safetensors", std::ios::binary | std::ios::trunc);
    const std::uint64_t length = text.size();
    out.write(reinterpret_cast<const char*>(&length), 8);
    out.write(text.data(), std::streamsize(text.size()));
    // A xorshift generator stays at zero once it is there, so the seed must not be zero. The state
    // runs on from tensor to tensor instead of restarting.
    std::uint64_t state = 0x9e3779b97f4a7c15ull;
    std::vector<std::uint8_t> data;
    for (const auto& t : tensors) {
        data.resize(t.bytes);
        if (t.kind == 0) {
            for (auto& b : data) {
                state ^= state << 13; state ^= state >> 7; state ^= state << 17;
                b = std::uint8_t(state);
            }
        } else {
            // bf16 constants: scales 1/256, biases -8/256, norms 1.
            const std::uint16_t value = t.kind == 1 ? 0x3b80 : t.kind == 2 ? 0xbd00 : 0x3f80;
            // The low byte goes first: 0x3b80 is written as 80 3b.
            for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
                data[i] = std::uint8_t(value);
                data[i + 1] = std::uint8_t(value >> 8);
            }
        }
        out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    }
}

// Qwen3-0.6B's checkpoint with Qwen3's own tokenizer files from `tokenizerFolder`, as a
// download leaves the model's folder.
inline void writeQwen3CheckpointWithTokenizer(const std::filesystem::path& folder,
                                              const std::filesystem::path& tokenizerFolder) {
    // This has to come first, as it creates the folder that the copies go into.
    writeQwen3Checkpoint(folder);
    for (const char* name : {"tokenizer.json", "tokenizer_config.json"})
        std::filesystem::copy_file(tokenizerFolder / name, folder / name,
                                   std::filesystem::copy_options::overwrite_existing);
}

}  // namespace murmurline::testing
