#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "Transcription/TranscriptPolishPolicy.h"

namespace murmurline {
namespace {

using Policy = TranscriptPolishPolicy;
using Step = Policy::WordAlignmentStep;
using Deletions = std::set<std::size_t>;

std::vector<std::string> split(std::string_view text) {
    std::vector<std::string> words;
    std::istringstream stream{std::string(text)};
    for (std::string word; stream >> word;) words.push_back(word);
    return words;
}

// The steps as a compact text: m(s,c) s(s,c) d(s) i(c).
std::string describe(const std::vector<Step>& steps) {
    std::string text;
    for (const auto& step : steps) {
        if (!text.empty()) text += ' ';
        switch (step.kind) {
        case Step::Kind::match: text += "m" + std::to_string(step.source) + std::to_string(step.candidate); break;
        case Step::Kind::substitute: text += "s" + std::to_string(step.source) + std::to_string(step.candidate); break;
        case Step::Kind::deleteSource: text += "d" + std::to_string(step.source); break;
        case Step::Kind::insertCandidate: text += "i" + std::to_string(step.candidate); break;
        }
    }
    return text;
}

TEST(TranscriptPolishPolicyAlignment, StepsFollowTheTieBreakOrder) {
    const struct {
        const char* source;
        const char* candidate;
        const char* steps;
    } cases[] = {
        {"", "", ""},
        {"a b", "", "d0 d1"},
        {"", "a b", "i0 i1"},
        {"a b c", "a b c", "m00 m11 m22"},
        // One copy of a doubled word aligns with the second copy; the first is deleted.
        {"the the cat", "the cat", "d0 m10 m21"},
        {"a b c", "a x c", "m00 s11 m22"},
        {"a c", "a b c", "m00 i1 m12"},
        {"a b", "b a", "s00 s11"},
        {"a b c d", "a d", "m00 d1 d2 m31"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(describe(Policy::wordAlignment(split(c.source), split(c.candidate))), c.steps) << c.source;
}

TEST(TranscriptPolishPolicyAlignment, OrderedSubsetDeletions) {
    const struct {
        const char* candidate;
        const char* source;
        std::optional<Deletions> deletions;
    } cases[] = {
        {"We left, early.", "we left early", Deletions{}},
        {"We left.", "we left early", Deletions{2}},
        {"I think we should.", "I think I think we should", Deletions{0, 1}},
        {"We went early.", "we left early", std::nullopt},   // a substitution
        {"We left very early.", "we left early", std::nullopt},  // an insertion
        {"", "we left", std::nullopt},
        {"We left.", "", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Policy::orderedSubsetDeletionIndices(c.candidate, c.source), c.deletions) << c.candidate;
}

TEST(TranscriptPolishPolicyAlignment, DeletionsAreThoseOfTheFullAlignment) {
    // Word lists over three words, so that repeats and ties are everywhere.
    const char* vocabulary[] = {"a", "b", "c"};
    unsigned state = 12345;
    const auto next = [&state](unsigned bound) {
        state = state * 1103515245u + 12345u;
        return (state >> 16) % bound;
    };
    for (int trial = 0; trial < 3000; ++trial) {
        std::string source;
        std::string candidate;
        const unsigned length = 1 + next(12);
        for (unsigned i = 0; i < length; ++i) {
            const char* word = vocabulary[next(3)];
            source += std::string(word) + " ";
            // Mostly kept, sometimes dropped, now and then changed or joined by an extra word.
            const unsigned fate = next(10);
            if (fate < 6) candidate += std::string(word) + " ";
            if (trial % 4 == 0 && fate == 9) candidate += std::string(vocabulary[next(3)]) + " ";
        }
        std::optional<Deletions> expected;
        const auto sourceWords = Policy::words(source);
        const auto candidateWords = Policy::words(candidate);
        if (!candidateWords.empty()) {
            expected = Deletions{};
            for (const auto& step : Policy::wordAlignment(sourceWords, candidateWords)) {
                if (step.kind == Step::Kind::deleteSource) expected->insert(step.source);
                if (step.kind == Step::Kind::substitute || step.kind == Step::Kind::insertCandidate) {
                    expected.reset();
                    break;
                }
            }
        }
        ASSERT_EQ(Policy::orderedSubsetDeletionIndices(candidate, source), expected) << source << "/ " << candidate;
    }
}

TEST(TranscriptPolishPolicyAlignment, RepeatSpansAreFoundLeftToRightLongestFirst) {
    using Spans = std::vector<Policy::RepeatSpan>;
    const struct {
        const char* words;
        Spans spans;
    } cases[] = {
        {"", {}},
        {"a", {}},
        {"a a", {{0, 1}}},
        {"a a a", {{0, 1}}},                 // spans never overlap
        {"i think i think we should", {{0, 2}}},
        {"a b a b a b", {{0, 2}}},           // then "a b" is left, with nothing to repeat
        {"x a a y b b", {{1, 1}, {4, 1}}},
        {"kings is kings", {}},
        {"the report report should be should be ready by by monday", {{1, 1}, {3, 2}, {8, 1}}},
    };
    for (const auto& c : cases) EXPECT_EQ(Policy::immediateRepeatSpans(split(c.words)), c.spans) << c.words;

    // With more than 15 words left, no span longer than 8 words is tried.
    const auto nine = split("a b c d e f g h i a b c d e f g h i");
    EXPECT_TRUE(Policy::immediateRepeatSpans(nine).empty());
    const auto eight = split("a b c d e f g h a b c d e f g h x");
    EXPECT_EQ(Policy::immediateRepeatSpans(eight), (Spans{{0, 8}}));
    // With 15 or fewer left, up to half of what remains.
    EXPECT_EQ(Policy::immediateRepeatSpans(split("a b c d e f g a b c d e f g")), (Spans{{0, 7}}));

    EXPECT_TRUE(Policy::containsImmediateRepeatedSpeech("It was very, very good."));
    EXPECT_FALSE(Policy::containsImmediateRepeatedSpeech("Kings is kings."));
}

TEST(TranscriptPolishPolicyAlignment, DeletionsTakeWholeCopies) {
    const auto words = split("i think i think we should go go");
    const struct {
        Deletions deletions;
        bool respected;
    } cases[] = {
        {{}, true},
        {{0, 1}, true},
        {{2, 3}, true},
        {{6}, true},
        {{1}, false},      // half of a two-word copy
        {{1, 2}, false},   // a word of each copy
        {{4}, true},       // outside every span: not this rule's business
    };
    for (const auto& c : cases)
        EXPECT_EQ(Policy::deletionsRespectImmediateRepeatedSpeech(c.deletions, words), c.respected);
}

TEST(TranscriptPolishPolicyAlignment, PartialWordRetries) {
    const struct {
        const char* source;
        Deletions deletions;
        std::size_t retries;
    } cases[] = {
        {"we need to fin finish this", {3}, 1},
        {"we need to fin finish this", {2}, 0},        // "to" does not start "fin"
        {"we fin um finish it", {1, 2}, 1},            // the next kept word after the deletions
        {"the pre-pro program", {2}, 0},               // joined to the word before by a hyphen
        {"the pre pro program", {2}, 1},
        {"it's s so good", {1}, 0},                    // the s of it's is part of it
        {"a pro-program", {1}, 0},                     // the completion itself is attached
        {"fin", {0}, 0},                               // nothing kept after it
        {"go go", {0}, 0},                             // equal, not shorter
        {"the e e\u0301cole", {1}, 0},                 // "e" is not the first character of "é"
        {"the \u00E9 \u00E9cole", {1}, 1},
        {"we fin finish", {7}, 0},                     // beyond the tokens
    };
    for (const auto& c : cases) {
        const auto tokens = Policy::wordTokens(c.source);
        EXPECT_EQ(Policy::partialWordRetryDeletionCount(c.deletions, tokens, c.source), c.retries) << c.source;
    }
}

TEST(TranscriptPolishPolicyAlignment, DeletionBudgets) {
    const auto within = [](const char* source, Deletions deletions, Policy::DeletionBudget budget) {
        return Policy::deletionsAreWithinBudget(deletions, Policy::wordTokens(source), source, budget);
    };
    using enum Policy::DeletionBudget;
    // Without repeats only retries may go.
    EXPECT_FALSE(within("we left early today", {2}, standard));
    EXPECT_TRUE(within("we need to fin finish this", {3}, standard));
    EXPECT_TRUE(within("we left early today", {}, standard));
    // A doubled word: its copy plus a slack of 4 in the standard budget, 2 in recovery.
    EXPECT_TRUE(within("we we left early today ok then", {0}, standard));
    EXPECT_TRUE(within("we we left early today ok then", {0, 2, 3, 4, 5}, standard));
    EXPECT_FALSE(within("we we left early today ok then", {0, 2, 3, 4, 5, 6}, standard));
    EXPECT_TRUE(within("we we left early today ok then", {0, 2, 3}, recovery));
    EXPECT_FALSE(within("we we left early today ok then", {0, 2, 3, 4}, recovery));
    // Half a copy is never allowed, whatever the budget.
    EXPECT_FALSE(within("i think i think we should", {1}, standard));
    // The slack grows with the text: 96 words give 96 / 16 = 6 (standard) and 96 / 20 = 4 (recovery).
    std::string longText = "go go";
    for (int i = 0; i < 94; ++i) longText += " w" + std::to_string(i);
    Deletions seven{0, 10, 11, 12, 13, 14, 15};
    EXPECT_TRUE(within(longText.c_str(), seven, standard));
    EXPECT_FALSE(within(longText.c_str(), Deletions{0, 10, 11, 12, 13, 14, 15, 16}, standard));
    EXPECT_TRUE(within(longText.c_str(), Deletions{0, 10, 11, 12, 13}, recovery));
    EXPECT_FALSE(within(longText.c_str(), Deletions{0, 10, 11, 12, 13, 14}, recovery));
}

TEST(TranscriptPolishPolicyAlignment, OverlapIsTheLongestCommonSubsequence) {
    const struct {
        const char* a;
        const char* b;
        std::size_t length;
    } cases[] = {
        {"", "a b", 0},
        {"a b c d", "a b c d", 4},
        {"a b c d", "b d", 2},
        {"a b c d", "d c b a", 1},
        {"a x b y c", "a b c z", 3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Policy::orderedWordOverlapLength(split(c.a), split(c.b)), c.length) << c.a << " / " << c.b;
        EXPECT_EQ(Policy::orderedWordOverlapLength(split(c.b), split(c.a)), c.length) << c.b << " / " << c.a;
    }
}

}  // namespace
}  // namespace murmurline
