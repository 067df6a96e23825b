#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

#include "Inference/Core/InferenceError.h"
#include "Inference/Qwen3/Qwen3Model.h"
#include "Inference/Qwen3/TinyQwen3Checkpoint.h"
#include "Support/TemporaryFolder.h"

namespace murmurline {
namespace {

using ::testing::HasSubstr;

class Qwen3ModelTest : public ::testing::Test {
protected:
    // The NumPy reference's logits for every position of `tokens`.
    std::vector<float> referenceLogits(const std::filesystem::path& model, const std::vector<TokenId>& tokens,
                                       bool int8Activations) {
        const auto output = folder_ / "reference.bin";
        std::string command = std::string("/usr/bin/python3 " MURMURLINE_SOURCE_DIR
                                          "/tests/Inference/Qwen3/qwen3_reference.py ") +
                              (int8Activations ? "--int8-activations '" : "'") + model.string() + "' '" +
                              output.string() + "'";
        for (const auto token : tokens) command += " " + std::to_string(token);
        if (std::system(command.c_str()) != 0) ADD_FAILURE() << "reference failed: " << command;
        std::ifstream in(output, std::ios::binary);
        std::vector<float> logits;
        float value;
        while (in.read(reinterpret_cast<char*>(&value), sizeof value)) logits.push_back(value);
        return logits;
    }

    TemporaryFolder temporary_;
    const std::filesystem::path folder_ = temporary_.path();
};

const std::vector<TokenId> prompt{5, 17, 42, 3, 99, 256, 7, 7, 310, 64, 1, 128};

TEST_F(Qwen3ModelTest, LogitsMatchTheNumpyReferenceOnEveryKernelPath) {
    for (const bool tied : {true, false}) {
        testing::TinyQwen3Shape shape;
        shape.tied = tied;
        shape.seed = tied ? 1 : 2;
        const auto model = folder_ / (tied ? "tied" : "untied");
        testing::TinyQwen3Checkpoint(shape).write(model);
        const auto expected = referenceLogits(model, prompt, false);
        const auto rounded = referenceLogits(model, prompt, true);
        ASSERT_EQ(expected.size(), prompt.size() * std::size_t(shape.vocabulary));
        ASSERT_EQ(rounded.size(), expected.size());
        float largest = 0;
        for (const auto v : expected) largest = std::max(largest, std::fabs(v));

        std::vector<std::size_t> rows(prompt.size());
        for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = i;
        for (const auto path : quantizedKernelSets()) {
            auto qwen = Qwen3Model::load(model, {2, path});
            auto cache = qwen->makeCache();
            const auto logits = qwen->forward(prompt, cache, rows);
            ASSERT_EQ(logits.size(), expected.size());
            EXPECT_EQ(cache.length(), prompt.size());
            // Against the reference that rounds activations as the integer kernels do, only
            // float rounding remains, until a value that lands within float error of a half
            // step rounds the other way; from then on that position, and through attention the
            // later ones, differ by one step of one value. So: most positions within 0.01% of
            // the largest logit, and all within 1.5%.
            std::size_t tight = 0;
            for (std::size_t t = 0; t < prompt.size(); ++t) {
                float worst = 0;
                for (std::size_t v = 0; v < std::size_t(shape.vocabulary); ++v) {
                    const std::size_t i = t * std::size_t(shape.vocabulary) + v;
                    worst = std::max(worst, std::fabs(logits[i] - rounded[i]));
                }
                EXPECT_LE(worst, 0.015f * largest) << instructionSetName(path) << " position " << t;
                tight += worst <= 1e-4f * largest;
            }
            EXPECT_GE(tight, prompt.size() / 2) << instructionSetName(path);
            // Against exact float64 arithmetic the int8 activations cost up to about 2% of the
            // largest logit (3% allowed), and the most likely token stays the same wherever the
            // reference has a clear winner.
            for (std::size_t i = 0; i < logits.size(); ++i)
                ASSERT_NEAR(logits[i], expected[i], 0.03f * largest)
                    << instructionSetName(path) << (tied ? " tied" : " untied") << " at " << i;
            for (std::size_t t = 0; t < prompt.size(); ++t) {
                const auto begin = expected.begin() + std::ptrdiff_t(t * std::size_t(shape.vocabulary));
                std::vector<float> sorted(begin, begin + shape.vocabulary);
                std::sort(sorted.rbegin(), sorted.rend());
                if (sorted[0] - sorted[1] < 0.05f * largest) continue;
                const auto mine = logits.begin() + std::ptrdiff_t(t * std::size_t(shape.vocabulary));
                EXPECT_EQ(std::max_element(mine, mine + shape.vocabulary) - mine,
                          std::max_element(begin, begin + shape.vocabulary) - begin)
                    << instructionSetName(path) << " position " << t;
            }
        }
    }
}

TEST_F(Qwen3ModelTest, StepsOverACacheEqualOneFullStep) {
    testing::TinyQwen3Checkpoint().write(folder_ / "model");
    // One kernel path for steps of every length, so that only the cache can make a difference:
    // the vector paths choose narrower tiles for single rows, which sum in another order.
    auto qwen = Qwen3Model::load(folder_ / "model", {3, InstructionSet::avx2});
    auto full = qwen->makeCache();
    const auto expected = qwen->forwardLast(prompt, full);

    // 5 tokens, then 4, then one at a time, with a detour that is trimmed away again.
    auto cache = qwen->makeCache();
    qwen->forwardLast(std::span(prompt).subspan(0, 5), cache);
    qwen->forwardLast(std::span(prompt).subspan(5, 4), cache);
    const std::vector<TokenId> detour{200, 201, 202};
    qwen->forwardLast(detour, cache);
    EXPECT_EQ(cache.trim(3), 3u);
    EXPECT_EQ(cache.length(), 9u);
    qwen->forwardLast(std::span(prompt).subspan(9, 2), cache);
    const auto logits = qwen->forwardLast(std::span(prompt).subspan(11, 1), cache);
    EXPECT_EQ(cache.length(), prompt.size());
    for (std::size_t l = 0; l < cache.layerCount(); ++l) EXPECT_EQ(cache.layerLength(l), prompt.size());
    ASSERT_EQ(logits.size(), expected.size());
    for (std::size_t i = 0; i < logits.size(); ++i) ASSERT_NEAR(logits[i], expected[i], 1e-3f) << i;
}

TEST_F(Qwen3ModelTest, RejectsTokensOutsideTheVocabularyAndKeepsTheCache) {
    testing::TinyQwen3Checkpoint().write(folder_ / "model");
    auto qwen = Qwen3Model::load(folder_ / "model", {1, InstructionSet::scalar});
    auto cache = qwen->makeCache();
    qwen->forwardLast(std::span(prompt).subspan(0, 3), cache);
    const std::vector<TokenId> bad{4, 320};
    EXPECT_THROW(qwen->forwardLast(bad, cache), InferenceError);
    EXPECT_EQ(cache.length(), 3u);
}

TEST_F(Qwen3ModelTest, LoadErrorsNameTheFileAndTheTensor) {
    const auto model = folder_ / "model";
    const std::string weights = (model / "model.safetensors").string();
    const std::string config = (model / "config.json").string();
    const struct {
        const char* name;
        std::function<void(nlohmann::json&)> editConfig;
        std::function<void(nlohmann::json&)> editHeader;
        std::function<void()> damage;
        std::vector<std::string> expected;
    } cases[] = {
        {"missing tensor",
         {},
         [](auto& h) { h.erase("model.layers.1.mlp.up_proj.scales"); },
         {},
         {"Tensor model.layers.1.mlp.up_proj.scales is missing from", model.string()}},
        {"misshapen tensor",
         {},
         [](auto& h) {
             h["model.layers.0.self_attn.k_proj.weight"]["shape"] = {64, 32};
         },
         {},
         {"Tensor model.layers.0.self_attn.k_proj.weight in", weights, "has shape [64, 32], expected [128, 16]"}},
        {"wrong type",
         {},
         [](auto& h) { h["model.layers.0.self_attn.q_proj.weight"]["dtype"] = "I32"; },
         {},
         {"Tensor model.layers.0.self_attn.q_proj.weight in", weights, "is I32, expected U32"}},
        {"truncated file",
         {},
         {},
         [&] { testing::truncateFile(weights, std::filesystem::file_size(weights) - 100); },
         {weights, "runs past the end of the file"}},
        {"untied without lm_head",
         [](auto& c) { c["tie_word_embeddings"] = false; },
         {},
         {},
         {"Tensor lm_head.weight is missing from"}},
        {"8 bits",
         [](auto& c) { c["quantization"]["bits"] = 8; },
         {},
         {},
         {config, "does not support: 8-bit quantization"}},
        {"other architecture",
         [](auto& c) { c["model_type"] = "llama"; },
         {},
         {},
         {config, "model_type \"llama\""}},
        {"rope scaling",
         [](auto& c) {
             c["rope_scaling"] = {{"type", "yarn"}, {"factor", 4}};
         },
         {},
         {},
         {config, "rope_scaling"}},
        {"odd group size",
         [](auto& c) { c["quantization"]["group_size"] = 48; },
         {},
         {},
         {config, "group_size 48"}},
        {"unquantized", [](auto& c) { c.erase("quantization"); }, {}, {}, {config, "not quantized"}},
        {"no hidden size", [](auto& c) { c.erase("hidden_size"); }, {}, {}, {config, "\"hidden_size\""}},
        {"shard index nested deep",
         {},
         {},
         [&] {
             std::ofstream(model / "model.safetensors.index.json")
                 << std::string(100000, '[') << std::string(100000, ']');
         },
         {(model / "model.safetensors.index.json").string(), "nests deeper than"}},
        {"shard index with a control character",
         {},
         {},
         [&] { std::ofstream(model / "model.safetensors.index.json") << R"({"weight_map": {"a\nb": "../x"}})"; },
         {"invalid shard for \"a\\nb\""}},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(model);
        testing::TinyQwen3Checkpoint().write(model, c.editConfig, c.editHeader);
        if (c.damage) c.damage();
        try {
            (void)Qwen3Model::load(model, {1, InstructionSet::scalar});
            ADD_FAILURE() << "no error for " << c.name;
        } catch (const InferenceError& error) {
            for (const auto& part : c.expected) EXPECT_THAT(error.what(), HasSubstr(part)) << c.name;
        }
    }
    std::filesystem::remove_all(model);
    EXPECT_THROW((void)Qwen3Model::load(model, {1, InstructionSet::scalar}), InferenceError);
}

}  // namespace
}  // namespace murmurline
