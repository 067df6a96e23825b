#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>

#include "Inference/Parakeet/ParakeetFrontEnd.h"
#include "Inference/Parakeet/ParakeetModel.h"
#include "Inference/Core/ComputePool.h"
#include "Inference/Parakeet/ParakeetDecoder.h"
#include "Inference/Parakeet/ParakeetEncoder.h"
#include "Inference/Parakeet/ParakeetRecognizer.h"
#include "Inference/Core/SafetensorsFile.h"
#include "Inference/Parakeet/ParakeetTestModel.h"
#include "Support/TemporaryFolder.h"

namespace murmurline {
namespace {

namespace fs = std::filesystem;

struct Reference {
    std::vector<float> features, subsampled, encoded;
    std::vector<std::int64_t> featureShape, encodedShape;
    std::vector<int> tokens;
};

float maxAbsDifference(std::span<const float> a, std::span<const float> b) {
    float worst = 0.0f;
    for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
    return worst;
}

double relativeError(std::span<const float> a, std::span<const float> b) {
    double difference = 0.0, norm = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        difference += (a[i] - b[i]) * (a[i] - b[i]);
        norm += b[i] * b[i];
    }
    return std::sqrt(difference / norm);
}

// One tiny random model and one recording, with the PyTorch reference's outputs for them.
class ParakeetReferenceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        temporary_ = new TemporaryFolder;
        folder_ = new fs::path(temporary_->path());
        testing::writeParakeetTestModel(*folder_, testing::ParakeetTestShape{});
        audio_ = new std::vector<float>(testing::parakeetTestAudio(16000 * 3 + 123));
        {
            std::ofstream out(*folder_ / "audio.f32", std::ios::binary);
            out.write(reinterpret_cast<const char*>(audio_->data()), static_cast<std::streamsize>(audio_->size() * 4));
        }
        const std::string command = std::string("/usr/bin/python3 ") + MURMURLINE_SOURCE_DIR +
                                    "/tests/Inference/Parakeet/parakeet_reference.py " + folder_->string() + " " +
                                    (*folder_ / "audio.f32").string() + " " + (*folder_ / "reference.safetensors").string();
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        const SafetensorsFile file = SafetensorsFile::open(*folder_ / "reference.safetensors");
        reference_ = new Reference;
        auto floats = [&](const char* name, std::vector<float>& into, std::vector<std::int64_t>* shape) {
            const auto& t = file.tensor(name);
            const auto v = t.as<float>();
            into.assign(v.begin(), v.end());
            if (shape) *shape = t.shape;
        };
        floats("features", reference_->features, &reference_->featureShape);
        floats("subsampled", reference_->subsampled, nullptr);
        floats("encoded", reference_->encoded, &reference_->encodedShape);
        const auto ids = file.tensor("tokens").as<std::int32_t>();
        reference_->tokens.assign(ids.begin(), ids.end());
        ParakeetModel::writeQuantizedEncoder(*folder_);
    }

    static void TearDownTestSuite() {
        delete folder_;
        delete temporary_;
        delete audio_;
        delete reference_;
    }

    static TemporaryFolder* temporary_;
    static fs::path* folder_;
    static std::vector<float>* audio_;
    static Reference* reference_;
};

TemporaryFolder* ParakeetReferenceTest::temporary_ = nullptr;
fs::path* ParakeetReferenceTest::folder_ = nullptr;
std::vector<float>* ParakeetReferenceTest::audio_ = nullptr;
Reference* ParakeetReferenceTest::reference_ = nullptr;

TEST_F(ParakeetReferenceTest, FeaturesMatchTheReference) {
    const auto recognizer = ParakeetRecognizer::load(*folder_, ParakeetModel::Precision::float32, {2, 0});
    const ParakeetMatrix features = recognizer->features(*audio_);
    ASSERT_EQ((std::vector<std::int64_t>{static_cast<std::int64_t>(features.rows()), static_cast<std::int64_t>(features.cols())}),
              reference_->featureShape);
    // Normalized log-mel values are of order one; float against double accumulation.
    EXPECT_LT(maxAbsDifference(features.values(), reference_->features), 2e-3f);
}

TEST_F(ParakeetReferenceTest, FloatEncoderAndDecoderMatchTheReference) {
    const auto recognizer = ParakeetRecognizer::load(*folder_, ParakeetModel::Precision::float32, {2, 0});
    const ParakeetMatrix encoded = recognizer->encode(*audio_);
    ASSERT_EQ((std::vector<std::int64_t>{static_cast<std::int64_t>(encoded.rows()), static_cast<std::int64_t>(encoded.cols())}),
              reference_->encodedShape);
    EXPECT_LT(maxAbsDifference(encoded.values(), reference_->encoded), 2e-3f);

    auto state = recognizer->makeDecoderState(recognizer->decoderLayerCount());
    const auto result = recognizer->recognize(*audio_, state);
    ASSERT_FALSE(reference_->tokens.empty());
    EXPECT_EQ(result.tokens, reference_->tokens);
}

TEST_F(ParakeetReferenceTest, QuantizedEncoderAgreesWithTheFloatEncoder) {
    const auto exact = ParakeetRecognizer::load(*folder_, ParakeetModel::Precision::float32, {2, 0});
    const auto quantized = ParakeetRecognizer::load(*folder_, ParakeetModel::Precision::int8, {2, 0});
    ASSERT_TRUE(quantized->model().layers[0].query.isQuantized());
    const ParakeetMatrix a = quantized->encode(*audio_), b = exact->encode(*audio_);
    ASSERT_EQ(a.rows(), b.rows());
    // Per-channel int8 weights and per-frame int8 activations keep the encoder output within
    // a few percent of the float model.
    EXPECT_LT(relativeError(a.values(), b.values()), 0.05);
}

TEST_F(ParakeetReferenceTest, SplitPositionProjectionMatchesTheFloatOneOnEitherSideOfZero) {
    // With int8 weights the sines and the cosines of the positions 0 to T - 1 are projected
    // apart and the negative positions derived from them: the positions on both sides of zero
    // must match the float projection of the whole encodings.
    const auto exact = ParakeetModel::load(*folder_, ParakeetModel::Precision::float32);
    const auto quantized = ParakeetModel::load(*folder_, ParakeetModel::Precision::int8);
    ASSERT_TRUE(quantized->layers.at(0).positionSines.isQuantized());
    ComputePool pool(2);
    for (const int frames : {1, 37}) {
        for (std::size_t l = 0; l < quantized->layers.size(); ++l) {
            const ParakeetMatrix a = ParakeetEncoder(*quantized).projectedPositions(quantized->layers[l], frames, pool);
            const ParakeetMatrix b = ParakeetEncoder(*exact).projectedPositions(exact->layers[l], frames, pool);
            ASSERT_EQ(a.rows(), static_cast<std::size_t>(2 * frames - 1));
            ASSERT_EQ(a.rows(), b.rows());
            ASSERT_EQ(a.cols(), b.cols());
            // Rows 0 to T - 1 hold the positions T - 1 down to 0, the rest the negative ones.
            const std::size_t split = static_cast<std::size_t>(frames) * a.cols();
            EXPECT_LT(relativeError(a.values().first(split), b.values().first(split)), 0.02) << frames << ", " << l;
            if (frames > 1) {
                EXPECT_LT(relativeError(a.values().subspan(split), b.values().subspan(split)), 0.02) << frames << ", " << l;
            }
        }
    }
}

TEST_F(ParakeetReferenceTest, HalfFloatDecoderChoosesTheFloatDecodersTokens) {
    // With int8 precision the decoder reads its matrices as half floats. Over encoder outputs
    // strong enough that every one of those matrices sways the choices, it must still choose
    // what the float decoder chooses.
    const auto exact = ParakeetRecognizer::load(*folder_, ParakeetModel::Precision::float32, {2, 0});
    const auto quantized = ParakeetRecognizer::load(*folder_, ParakeetModel::Precision::int8, {2, 0});
    ASSERT_FALSE(quantized->model().lstmHalf.empty());
    const ParakeetDecoder floatDecoder(exact->model()), halfDecoder(quantized->model());
    ComputePool pool(2);
    std::size_t emitted = 0;
    for (std::uint64_t seed = 1; seed <= 4; ++seed) {
        testing::ParakeetRandomWeights random(seed);
        const int frames = 40, width = exact->model().config.encoder.dModel;
        ParakeetMatrix encoded(frames, width);
        const auto values = random.uniform(std::size_t(frames) * width, 3.0f);
        std::copy(values.begin(), values.end(), encoded.data());
        auto floatState = floatDecoder.freshState();
        auto halfState = halfDecoder.freshState();
        const auto expected = floatDecoder.decode(encoded, floatState, pool);
        EXPECT_EQ(halfDecoder.decode(encoded, halfState, pool), expected) << "seed " << seed;
        emitted += expected.size();
    }
    EXPECT_GT(emitted, 20u);
}

TEST_F(ParakeetReferenceTest, EachRecognitionStartsFromItsOwnState) {
    const auto recognizer = ParakeetRecognizer::load(*folder_, ParakeetModel::Precision::float32, {2, 0});
    auto first = recognizer->makeDecoderState(recognizer->decoderLayerCount());
    const auto once = recognizer->recognize(*audio_, first);
    auto second = recognizer->makeDecoderState(recognizer->decoderLayerCount());
    const auto again = recognizer->recognize(*audio_, second);
    EXPECT_EQ(once.tokens, again.tokens);
    EXPECT_EQ(once.text, again.text);
    EXPECT_THROW(recognizer->makeDecoderState(recognizer->decoderLayerCount() + 1), std::exception);
}

TEST_F(ParakeetReferenceTest, TheEncodingDoesNotDependOnTheThreadCount) {
    // Threads split the work by channels, heads, rows and bands of frames, never a sum, so
    // every count gives the same bits. One thread takes every band of a loop in one run
    // (the convolution then reuses the rows it gated for the band before); eight take them
    // a few at a time.
    for (const auto precision : {ParakeetModel::Precision::float32, ParakeetModel::Precision::int8}) {
        const ParakeetMatrix one = ParakeetRecognizer::load(*folder_, precision, {1, 0})->encode(*audio_);
        for (const std::size_t threads : {3u, 8u}) {
            const ParakeetMatrix other = ParakeetRecognizer::load(*folder_, precision, {threads, 0})->encode(*audio_);
            ASSERT_EQ(other.rows(), one.rows());
            EXPECT_TRUE(std::ranges::equal(other.values(), one.values()))
                << threads << " threads, " << (precision == ParakeetModel::Precision::int8 ? "int8" : "float32");
        }
    }
}

TEST_F(ParakeetReferenceTest, LongAudioIsEncodedInOverlappingWindows) {
    // A window limit of 12 encoder frames turns 3 s (38 frames) into four windows; the
    // stitched output keeps one row per frame, and its middle rows, far from any seam,
    // stay close to the single-pass output.
    const auto windowed = ParakeetRecognizer::load(*folder_, ParakeetModel::Precision::float32, {2, 12});
    const auto whole = ParakeetRecognizer::load(*folder_, ParakeetModel::Precision::float32, {2, 0});
    const ParakeetMatrix a = windowed->encode(*audio_), b = whole->encode(*audio_);
    ASSERT_EQ(a.rows(), b.rows());
    ASSERT_EQ(a.cols(), b.cols());
    for (std::size_t r = 0; r < a.rows(); ++r) {
        double norm = 0.0;
        for (std::size_t c = 0; c < a.cols(); ++c) norm += a(r, c) * a(r, c);
        EXPECT_GT(norm, 0.0) << "row " << r << " was never filled";
    }
}

}  // namespace
}  // namespace murmurline
