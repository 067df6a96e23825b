/*
 * Checks what the Parakeet loader and its configuration parser accept, and how they word a
 * refusal. The model tests write a small synthetic model into a temporary folder, damage or
 * replace one piece of it, load it again and compare the error text, so those texts are part of
 * the tested behaviour. Quantized loading takes a further step: the int8 encoder has to be
 * prepared from the folder before it can load. The configuration test needs no folder, since it
 * edits JSON in memory and parses it directly.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "Inference/Core/InferenceError.h"
#include "Inference/Parakeet/ParakeetConfig.h"
#include "Inference/Parakeet/ParakeetModel.h"
#include "Inference/Parakeet/ParakeetTestModel.h"
#include "Support/TemporaryFolder.h"

namespace murmurline {
namespace {

namespace fs = std::filesystem;
using Precision = ParakeetModel::Precision;

class ParakeetModelTest : public ::testing::Test {
protected:
    // Turns a load into a string that can be compared: the message of the InferenceError, or an
    // empty string when loading succeeds. An exception of another type is not caught here and so
    // fails the test that called.
    std::string loadError(Precision precision = Precision::float32) {
        try {
            ParakeetModel::load(folder_, precision);
        } catch (const InferenceError& error) {
            return error.what();
        }
        return "";
    }

    TemporaryFolder temporary_;
    // Must stay declared after temporary_, because members are initialized in declaration order
    // and this one reads the path from it.
    const fs::path folder_ = temporary_.path();
};

TEST_F(ParakeetModelTest, LoadsEveryTensorOfTheLayout) {
    testing::writeParakeetTestModel(folder_, {});
    const auto model = ParakeetModel::load(folder_, Precision::float32);
    EXPECT_EQ(model->layers.size(), 2u);
    EXPECT_EQ(model->lstm.size(), 2u);
    EXPECT_EQ(model->subsampling.steps.size(), 2u);
    // The sum is 36, the same row count that the joint.joint_net.2.weight case below expects.
    EXPECT_EQ(model->jointOutput.outputs, 30 + 1 + 5);
    EXPECT_FALSE(model->layers[1].feedForward2b.isQuantized());
}

TEST_F(ParakeetModelTest, RejectsMissingAndMisshapenTensorsByName) {
    const struct {
        const char* tensor;
        std::vector<std::int64_t> shape;  // empty: leave the tensor out
        const char* expected;
    } cases[] = {
        {"encoder.layers.1.self_attn.linear_q.weight", {}, "encoder.layers.1.self_attn.linear_q.weight"},
        {"decoder.prediction.dec_rnn.lstm.1.Wh", {}, "decoder.prediction.dec_rnn.lstm.1.Wh"},
        {"encoder.layers.0.conv.depthwise_conv.weight", {64, 7, 1}, "has shape [64, 7, 1], expected [64, 9, 1]"},
        {"joint.joint_net.2.weight", {35, 32}, "joint.joint_net.2.weight has shape [35, 32], expected [36, 32]"},
        {"encoder.pre_encode.conv.0.weight", {8, 1, 3, 3}, "encoder.pre_encode.conv.0.weight has shape [8, 1, 3, 3]"},
    };
    for (const auto& c : cases) {
        // Removes the folder itself along with its files, so nothing written for the previous case
        // can satisfy the next load.
        fs::remove_all(folder_);
        // The callback runs per tensor: returning false leaves the tensor out, and changing the
        // shape reference writes it misshapen. For the depthwise case only that tensor becomes
        // {64, 7, 1}, so the error can have just one cause.
        testing::writeParakeetTestModel(folder_, {}, 1, [&](const std::string& name, std::vector<std::int64_t>& shape) {
            if (name != c.tensor) return true;
            if (c.shape.empty()) return false;
            shape = c.shape;
            return true;
        });
        const std::string error = loadError();
        EXPECT_NE(error.find(c.expected), std::string::npos) << c.tensor << ": " << error;
    }
}

TEST_F(ParakeetModelTest, RejectsTruncatedAndMissingFiles) {
    testing::writeParakeetTestModel(folder_, {});
    const auto size = fs::file_size(folder_ / "model.safetensors");
    // Cutting the tail leaves the header at the front readable, but the tensor data it describes
    // is now 100 bytes short.
    fs::resize_file(folder_ / "model.safetensors", size - 100);
    EXPECT_NE(loadError().find("model.safetensors"), std::string::npos) << loadError();

    // Five bytes cannot even hold the 8-byte header length that opens a safetensors file.
    fs::resize_file(folder_ / "model.safetensors", 5);
    EXPECT_NE(loadError().find("model.safetensors"), std::string::npos) << loadError();

    fs::remove(folder_ / "model.safetensors");
    EXPECT_EQ(loadError(), "model.safetensors is missing from the model folder");
    // Both files are gone by now, so expecting the config.json message also fixes the order: the
    // configuration is looked for before the weights.
    fs::remove(folder_ / "config.json");
    EXPECT_EQ(loadError(), "config.json is missing from the model folder");
}

TEST_F(ParakeetModelTest, Int8NeedsThePreparedEncoderThatMatchesTheModel) {
    testing::writeParakeetTestModel(folder_, {});
    EXPECT_EQ(loadError(Precision::int8), "encoder-int8.safetensors is missing from the model folder");
    ParakeetModel::writeQuantizedEncoder(folder_);
    EXPECT_TRUE(fs::exists(folder_ / "encoder-int8.safetensors"));
    // A leftover .partial file would mean that the finished encoder was not moved to its final
    // name.
    EXPECT_FALSE(fs::exists(folder_ / "encoder-int8.safetensors.partial"));
    EXPECT_EQ(loadError(Precision::int8), "");
    const auto model = ParakeetModel::load(folder_, Precision::int8);
    EXPECT_TRUE(model->layers[1].pointwise2.isQuantized());
    // Every packed matrix starts on a cache line of the mapping, where the tile products read
    // it fastest.
    for (const auto& layer : model->layers)
        for (const ParakeetLinear* linear : {&layer.feedForward1a, &layer.query, &layer.position, &layer.pointwise2})
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(linear->quantized.packed) % 64, 0u);

    // A prepared file of another model size is refused, not read out of bounds.
    const auto prepared = folder_ / "encoder-int8.safetensors";
    // Sets the encoder prepared for the 64-wide model aside while a wider model is written, then
    // puts it back beside weights it does not belong to.
    fs::rename(prepared, folder_ / "kept");
    fs::remove_all(folder_ / "model.safetensors");
    testing::ParakeetTestShape wider;
    wider.dModel = 96;
    // The width must be a multiple of the heads, or the configuration would be refused before the
    // encoder shapes are compared; 96 / 4 gives 24 per head.
    wider.heads = 4;
    fs::remove(folder_ / "config.json");
    testing::writeParakeetTestModel(folder_, wider);
    fs::rename(folder_ / "kept", prepared);
    EXPECT_NE(loadError(Precision::int8).find("encoder.pre_encode.out.q8 has shape"), std::string::npos)
        << loadError(Precision::int8);
}

TEST(ParakeetConfig, ReadsThePublishedSectionsAndRejectsContradictions) {
    const auto config = ParakeetConfig::fromJson(testing::parakeetTestConfig({}).dump());
    EXPECT_EQ(config.encoder.dModel, 64);
    EXPECT_EQ(config.encoder.subsampledFeatures(), 4);
    // Halving 301 three times, rounding up, gives 151, 76 and then 38.
    EXPECT_EQ(config.encoder.outputLength(301), 38);
    EXPECT_EQ(config.preprocessor.windowLength(), 400);
    EXPECT_EQ(config.preprocessor.hopLength(), 160);
    EXPECT_EQ(config.maxSymbolsPerFrame, 10);
    EXPECT_EQ(config.jointOutputs(), 36);

    // Each case overwrites one value of a valid configuration and expects a fragment of the
    // message. Several sit on a boundary: 64.0 has the right value but is a floating-point number,
    // and 1 << 31 is one more than a 32-bit int holds. The 1e300 values need checking before any
    // conversion to int, which would be undefined for them.
    const struct { const char* pointer; nlohmann::json value; const char* expected; } cases[] = {
        {"/encoder/n_heads", 5, "d_model must be a positive multiple of n_heads"},
        {"/joint/num_extra_outputs", 4, "num_extra_outputs must equal the number of durations"},
        {"/encoder/feat_in", 80, "feat_in must equal the preprocessor's features"},
        {"/encoder/self_attention_model", "abs_pos", "only relative-position self-attention"},
        {"/decoder/vocab_size", 31, "the joint vocabulary must hold vocab_size pieces"},
        {"/encoder/d_model", "wide", "\"d_model\" has the wrong type"},
        {"/preprocessor/window_size", 1e300, "window_size must fit in n_fft"},
        {"/preprocessor/window_stride", -1e300, "window_stride must be positive"},
        {"/encoder/n_layers", 1.3e29, "\"n_layers\" has the wrong type"},
        {"/encoder/d_model", 64.0, "\"d_model\" has the wrong type"},
        {"/encoder/d_model", std::int64_t{1} << 31, "\"d_model\" is out of range"},
        {"/decoder/vocab_size", -(std::int64_t{1} << 40), "\"vocab_size\" is out of range"},
        {"/encoder/ff_expansion_factor", 1 << 20, "ff_expansion_factor must be positive and small"},
        {"/decoding/durations", nlohmann::json::array({0, 1.5}), "\"durations\" has the wrong type"},
        {"/joint/vocabulary", nlohmann::json::array({"a", 3}), "\"vocabulary\" has the wrong type"},
        {"/preprocessor/window", 7, "\"window\" has the wrong type"},
    };
    for (const auto& c : cases) {
        auto json = testing::parakeetTestConfig({});
        json[nlohmann::json::json_pointer(c.pointer)] = c.value;
        try {
            ParakeetConfig::fromJson(json.dump());
            // Does not stop the loop, so one wrongly accepted value still lets the remaining cases
            // run.
            ADD_FAILURE() << c.pointer << " was accepted";
        } catch (const InferenceError& error) {
            EXPECT_NE(std::string(error.what()).find(c.expected), std::string::npos) << error.what();
        }
    }
    // Text that does not parse must also surface as InferenceError, not as the JSON library's own
    // exception type.
    EXPECT_THROW(ParakeetConfig::fromJson("not json"), InferenceError);
}

}  // namespace
}  // namespace murmurline
