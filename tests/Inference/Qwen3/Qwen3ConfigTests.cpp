/*
 * Passes configurations to Qwen3Config::parse as JSON text. Each starts from the tiny checkpoint's
 * configuration with one field changed, so a refusal points to that field. One test reads back
 * parsed values, the other requires an InferenceError that states the cause, names the file and
 * stays short.
 */
#include "Inference/Core/InferenceError.h"
#include "Inference/Qwen3/Qwen3Config.h"
#include "Inference/Qwen3/TinyQwen3Checkpoint.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace murmurline {
namespace {

using ::testing::HasSubstr;
using Json = nlohmann::json;

// The edit works on a copy made for this call, so no case sees another's change.
std::string edited(const std::function<void(Json&)>& edit) {
    auto config = testing::TinyQwen3Checkpoint().config();
    edit(config);
    return config.dump();
}

TEST(Qwen3Config, ReadsTheTinyCheckpointsConfiguration) {
    const auto config = Qwen3Config::parse(edited([](Json& c) { c["eos_token_id"] = {2, 7}; }), "config.json");
    EXPECT_EQ(config.hiddenSize, 128u);
    // Twice the hidden size: dividing the hidden size by the heads would give a total of 128 here,
    // so head_dim must come from the file.
    EXPECT_EQ(config.queryHeads * config.headDim, 256u);
    EXPECT_EQ(config.endTokenIds, (std::vector<std::int32_t>{2, 7}));
    EXPECT_DOUBLE_EQ(config.ropeTheta, 1000000.0);
}

TEST(Qwen3Config, RefusesFieldsOfTheWrongTypeOrRangeNamingTheFile) {
    // A hundred thousand nested objects, built directly as text and spliced into a configuration
    // that is already dumped.
    const std::string deep = [] {
        std::string text;
        for (int i = 0; i < 100000; ++i) text += R"({"a": )";
        text += "1";
        for (int i = 0; i < 100000; ++i) text += "}";
        return text;
    }();
    // Some values would look harmless after overflow: 2^62 heads times a head_dim divisible by
    // four is 0 in 64 bits, and 2^40 cut to 32 bits is token 0.
    const struct {
        const char* name;
        std::string json;
        const char* expected;
    } cases[] = {
        {"model_type as a number", edited([](Json& c) { c["model_type"] = 3; }), "\"model_type\" that is not a string"},
        {"hidden_act as a list", edited([](Json& c) { c["hidden_act"] = {"silu"}; }), "\"hidden_act\" that is not a string"},
        {"heads times head_dim wrapping to zero", edited([](Json& c) { c["num_attention_heads"] = std::uint64_t{1} << 62; }),
         "\"num_attention_heads\" that is larger than"},
        {"eos_token_id past 32 bits", edited([](Json& c) { c["eos_token_id"] = std::uint64_t{1} << 40; }), "not a token id"},
        {"negative eos_token_id in a list", edited([](Json& c) { c["eos_token_id"] = {2, -1}; }), "not a token id"},
        {"rope_theta as text", edited([](Json& c) { c["rope_theta"] = "1e6"; }), "\"rope_theta\" that is not a number"},
        {"negative rms_norm_eps", edited([](Json& c) { c["rms_norm_eps"] = -1.0; }), "not a positive number"},
        {"tie_word_embeddings as text", edited([](Json& c) { c["tie_word_embeddings"] = "yes"; }), "is not true or false"},
        {"fractional layer count", edited([](Json& c) { c["num_hidden_layers"] = 1.3e29; }), "positive integer \"num_hidden_layers\""},
        {"quantization mode as a number", edited([](Json& c) { c["quantization"]["mode"] = 4; }), "\"mode\" that is not a string"},
        {"rope_scaling nested deep", [&] {
             // The placeholder is three characters with its quotes, and all three are replaced, so
             // the nested object stands as a value and not inside a string.
             auto text = edited([](Json& c) { c["rope_scaling"] = "X"; });
             return text.replace(text.find("\"X\""), 3, deep);
         }(), "nests deeper than"},
        {"long rope_scaling", edited([](Json& c) { c["rope_scaling"] = {{"type", std::string(5000, 'y')}}; }), "yyy…"},
    };
    for (const auto& c : cases) {
        try {
            (void)Qwen3Config::parse(c.json, "/models/qwen/config.json");
            // Reached only when parse returns. The failure is not fatal, so the remaining cases
            // still run.
            ADD_FAILURE() << c.name << " parsed";
        } catch (const InferenceError& error) {
            EXPECT_THAT(error.what(), HasSubstr(c.expected)) << c.name;
            EXPECT_THAT(error.what(), HasSubstr("/models/qwen/config.json")) << c.name;
            // Messages can quote the file's own text, so the 5000-character value must arrive
            // shortened.
            EXPECT_LT(std::string_view(error.what()).size(), 300u) << c.name;
        }
    }
}

}  // namespace
}  // namespace murmurline
