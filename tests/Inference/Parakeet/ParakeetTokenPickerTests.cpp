#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Inference/Parakeet/ForcedTranscriptPicker.h"
#include "Inference/Parakeet/ParakeetRecognizer.h"
#include "Inference/Parakeet/ParakeetTestModel.h"
#include "Inference/Parakeet/ParakeetVocabulary.h"
#include "Support/TemporaryFolder.h"

namespace murmurline {
namespace {

std::vector<int> idsOf(const testing::SpelledText& spelled) {
    std::vector<int> ids;
    for (const auto& token : spelled.tokens) ids.push_back(token.id);
    return ids;
}

TEST(ForcedTranscriptSpelling, SpellsTextWithTheLongestPiecesAndLeavesOutWhatNoPieceSpells) {
    const std::vector<std::string> pieces{"<unk>",
                                          "\xE2\x96\x81the",
                                          "\xE2\x96\x81t",
                                          "h",
                                          "e",
                                          ".",
                                          "\xE2\x96\x81"
                                          "a",
                                          "<0x21>",
                                          "\xE2\x96\x81"};
    const ParakeetVocabulary vocabulary(pieces);
    struct Case {
        std::string text, decoded;
        std::vector<int> ids;
    };
    const std::vector<Case> cases{
        {"the the.", "the the.", {1, 1, 5}},
        {"  a the", "a the", {6, 1}},
        {"teh!", "teh!", {2, 4, 3, 7}},
        {"the~ a", "the a", {1, 6}},  // no piece spells "~"
        {"", "", {}},
    };
    for (const auto& c : cases) {
        const auto spelled = testing::spellWithPieces(pieces, c.text);
        EXPECT_EQ(idsOf(spelled), c.ids) << c.text;
        EXPECT_EQ(vocabulary.decode(idsOf(spelled)), c.decoded) << c.text;
    }
}

// A tiny model with a vocabulary that spells English: the forced transcript comes through
// the real encoder and decoder token for token, each part of the audio with the part of the
// text said in it.
class ForcedTranscriptTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::ParakeetTestShape shape;
        shape.vocab = 320;
        testing::writeParakeetTestModel(temporary_.path(), shape, 7);
    }

    ParakeetRecognizer::Result recognize(double seconds) {
        ParakeetRecognizer recognizer(ParakeetModel::load(temporary_.path(), ParakeetModel::Precision::float32),
                                      {2, 0}, testing::forcedTranscriptPickers({transcript, 2.0}));
        std::vector<float> samples(static_cast<std::size_t>(seconds * 16000));
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.1f * std::sin(0.05f * float(i * (i % 7)));
        auto state = recognizer.makeDecoderState(recognizer.decoderLayerCount());
        return recognizer.recognize(samples, state);
    }

    const std::string transcript = "Please call me back. Bring the blue folder, 9 sharp!";
    TemporaryFolder temporary_;
};

TEST_F(ForcedTranscriptTest, TheDecoderEmitsTheGivenTokensWhereTheyFallInTheAudio) {
    const auto pieces = testing::parakeetTestVocabulary(320);
    const auto expected = idsOf(testing::spellWithPieces(pieces, transcript));
    ASSERT_GT(expected.size(), 10u);

    // Audio just short of the two seconds the text takes: the next saying has not begun.
    const auto whole = recognize(1.99);
    EXPECT_EQ(whole.tokens, expected);
    EXPECT_EQ(whole.text, transcript);

    // The first half of the audio holds about the first half of the text, and only it.
    const auto half = recognize(1.0);
    ASSERT_FALSE(half.tokens.empty());
    ASSERT_LT(half.tokens.size(), expected.size());
    EXPECT_EQ(half.tokens, std::vector<int>(expected.begin(), expected.begin() + long(half.tokens.size())));
    EXPECT_TRUE(half.text.starts_with("Please call me back.")) << half.text;

    // Longer audio hears the text again, as a looped recording says it again.
    EXPECT_EQ(recognize(3.99).text, transcript + " " + transcript);
    EXPECT_TRUE(recognize(4.3).text.starts_with(transcript + " " + transcript + " Please"));
}

}  // namespace
}  // namespace murmurline
