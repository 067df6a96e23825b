/*
 * Tests the pocketsphinx engine with synthesized speech: flite speaks a sentence, sox turns it
 * into raw floats, and the fixture takes these through download, load and recognition. The speech
 * tests count the words heard in order and put the line between recognized and lost at five. A
 * further test follows the completion record through a download and through an engine whose system
 * model is missing. Without the system model at its default path, the fixture skips its tests.
 */
#include "EndToEnd/PocketsphinxSpeechEngine.h"
#include "EndToEnd/SpokenWords.h"
#include "Support/Subprocess.h"
#include "Support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace murmurline {
namespace {
namespace fs = std::filesystem;

constexpr auto v3 = SpeechRecognitionEngine::ModelVersion::v3;
constexpr auto int8 = SpeechRecognitionEngine::EncoderPrecision::int8;
// Six words; the limits of five in the tests below depend on that count.
constexpr const char* sentence = "please call me back tomorrow morning";

// flite's speech of `text` in `voice`, as 16 kHz mono float samples.
std::vector<float> spoken(const fs::path& folder, const std::string& voice, const std::string& text,
                          const std::string& rate = "16000") {
    const fs::path wav = folder / (voice + ".wav");
    const fs::path raw = folder / (voice + ".f32");
    // A failed tool yields an empty vector, which the callers' size assertions turn into a test
    // failure.
    if (Subprocess::run({"flite", "-voice", voice, "-t", text, "-o", wav.string()}).exitCode != 0) return {};
    // Headerless 32-bit floats, so the file's bytes can be copied straight into a float vector.
    if (Subprocess::run({"sox", wav.string(), "-r", rate, "-c", "1", "-e", "floating-point", "-b", "32",
                         "-t", "raw", raw.string()})
            .exitCode != 0)
        return {};
    std::ifstream in(raw, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

class PocketsphinxSpeechEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running.
        if (!PocketsphinxSpeechEngine::isSystemModelInstalled()) GTEST_SKIP() << "pocketsphinx-en-us is not installed";
    }

    std::string recognize(std::span<const float> samples) {
        // The first call in a test writes the record; later calls find it and return at once. The
        // recognizer is new each time, so no decoder state passes from one voice to the next.
        const fs::path model = engine.download(folder.path() / "model", false, v3, int8, {});
        auto recognizer = engine.createRecognizer();
        engine.loadIntoRecognizer(*recognizer, engine.load(model, v3, int8, {}));
        auto state = engine.freshDecoderState(engine.decoderLayerCount(*recognizer));
        return engine.recognize(*recognizer, samples, *state, std::nullopt).text;
    }

    TemporaryFolder folder;
    PocketsphinxSpeechEngine engine;
};

// The end-to-end test relies on these voices' renderings being recognized: at least five of
// the six words, in order.
TEST_F(PocketsphinxSpeechEngineTest, RecognizesTheSentenceInEachSixteenKilohertzVoice) {
    for (const std::string voice : {"slt", "rms", "awb"}) {
        const auto samples = spoken(folder.path(), voice, sentence);
        // At 16 kHz this asks for more than one second of audio.
        ASSERT_GT(samples.size(), 16000u) << voice << ": flite or sox produced no speech";
        const std::string heard = recognize(samples);
        EXPECT_GE(testing::wordsHeardInOrder(sentence, heard), 5) << voice << " was heard as \"" << heard << '"';
    }
}

// The faults the engine is there to catch: audio at the wrong rate and silence lose the
// sentence.
TEST_F(PocketsphinxSpeechEngineTest, WrongRateOrSilenceLosesTheSentence) {
    // The engine takes these samples as 16 kHz, so the speech reaches it three times as long and
    // correspondingly lower in pitch.
    const auto stretched = spoken(folder.path(), "rms", sentence, "48000");
    ASSERT_GT(stretched.size(), 48000u);
    const std::string heard = recognize(stretched);
    EXPECT_LT(testing::wordsHeardInOrder(sentence, heard), 5) << "48 kHz samples taken as 16 kHz were heard as \""
                                                              << heard << '"';
    // Two seconds of silence at 16 kHz must give no words at all, not merely few.
    EXPECT_EQ(recognize(std::vector<float>(32000, 0.0f)), "");
}

TEST_F(PocketsphinxSpeechEngineTest, ModelIsPresentOnlyOnceTheDownloadWroteItsRecord) {
    const fs::path model = folder.path() / "model";
    // The model folder does not exist yet, which counts as absent and raises no error here.
    EXPECT_FALSE(engine.isModelPresent(model, v3, int8));
    EXPECT_THROW(engine.load(model, v3, int8, {}), std::runtime_error);
    std::vector<SpeechRecognitionEngine::Progress> progress;
    EXPECT_EQ(engine.download(model, false, v3, int8, [&](const auto& record) { progress.push_back(record); }), model);
    EXPECT_TRUE(engine.isModelPresent(model, v3, int8));
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().fractionCompleted, 1.0);
    EXPECT_FALSE(fs::exists(model / (std::string(PocketsphinxSpeechEngine::completionRecordFileName) + ".partial")));

    // The record written above is still in `model`, so a false result here comes from the missing
    // system files alone.
    PocketsphinxSpeechEngine withoutSystemModel(folder.path() / "missing");
    EXPECT_FALSE(withoutSystemModel.isModelPresent(model, v3, int8));
    EXPECT_THROW(withoutSystemModel.download(folder.path() / "other", false, v3, int8, {}), std::runtime_error);
    EXPECT_FALSE(fs::exists(folder.path() / "other" / PocketsphinxSpeechEngine::completionRecordFileName));
}

}  // namespace
}  // namespace murmurline
