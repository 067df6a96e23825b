#include <gtest/gtest.h>

#include <string>

#include "Text/Graphemes.h"
#include "Transcription/TranscriptPolishPolicy.h"

namespace murmurline {
namespace {

using Policy = TranscriptPolishPolicy;

TEST(TranscriptPolishPolicySentences, FallbackPiecesFollowSentencesAndStayShort) {
    EXPECT_EQ(Policy::fallbackChunks("One. Two"), (std::vector<std::string>{"One.", "Two"}));
    EXPECT_EQ(Policy::fallbackChunks("  just one sentence  "), (std::vector<std::string>{"just one sentence"}));
    EXPECT_TRUE(Policy::fallbackChunks(" ").empty());

    std::string longSentence;
    for (int i = 0; i < 20; ++i) longSentence += "this clause has some words, ";
    longSentence += "and it ends here.";
    ASSERT_GT(Graphemes::count(longSentence), 500u);
    const auto pieces = Policy::fallbackChunks(longSentence + " Short one.");
    ASSERT_GE(pieces.size(), 4u);
    for (std::size_t i = 0; i + 2 < pieces.size(); ++i) {
        EXPECT_LE(Graphemes::count(pieces[i]), 220u);
        EXPECT_TRUE(pieces[i].ends_with(",")) << pieces[i];  // cut at a comma
    }
    EXPECT_EQ(pieces.back(), "Short one.");
}

TEST(TranscriptPolishPolicySentences, PolishedPiecesKeepTheSentenceShapeOfTheirSource) {
    const struct {
        const char* polished;
        const char* source;
        const char* matched;
    } cases[] = {
        {"We left early.", "we left early", "we left early"},
        {"We left early.", "we left early.", "we left early."},
        {"He said \u201Cstop.\u201D", "he said stop", "he said \u201Cstop\u201D"},
        {"Wait?!", "wait", "wait"},
        {"Then we left.", "so then we left", "Then we left"},  // another first letter keeps its capital
        {"5 apples.", "5 apples", "5 apples"},
        {"We left.", "We left", "We left"},
        {"(Yes.)", "(yes", "(yes)"},
        {"  \n ", "anything", ""},
        {"\u00C9t\u00E9 fini.", "\u00E9t\u00E9 fini", "\u00E9t\u00E9 fini"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Policy::matchingSentenceBoundaries(c.polished, c.source), c.matched) << c.polished;
}

TEST(TranscriptPolishPolicySentences, RemovesSentenceEndsTheModelPutInsideASentence) {
    const struct {
        const char* candidate;
        const char* source;
        const char* result;
    } cases[] = {
        {"We left. and then came back.", "we left and then came back", "We left and then came back."},
        {"We left.  and then", "we left and then", "We left  and then"},
        {"We left! and then? so", "we left and then so", "We left and then so"},
        // The source ends a sentence there too.
        {"We left. and then", "we left. and then", "We left. and then"},
        {"We left? and then", "we left? and then", "We left? and then"},
        // A capital, or no white space, after the mark is a sentence the model began.
        {"We left. Then we came back.", "we left then we came back", "We left. Then we came back."},
        {"We left.and then", "we left and then", "We left.and then"},
        // A word the source lacks has no sentence end in the source.
        {"We left now. and then", "we left and then", "We left now and then"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Policy::removingInsertedSentenceBreaks(c.candidate, c.source), c.result) << c.candidate;
    EXPECT_EQ(Policy::removingInsertedSentenceBreaks("Anything. at all", ""), "Anything. at all");
}

TEST(TranscriptPolishPolicyAcceptance, ConservativeEdits) {
    const struct {
        const char* candidate;
        const char* source;
        bool accepted;
    } cases[] = {
        {"We left early, and it rained.", "we left early and it rained", true},
        {"We left early.", "we we left early", true},
        {"We left.", "we left early", false},            // an ordinary word dropped
        {"We went early.", "we left early", false},       // a word changed
        {"We left **early**.", "we left early", false},   // new markup
        {"We left at 5.", "we left at 5 or 6", false},    // a number dropped
        {"It grew 5 this year.", "it grew 5% this year", false},
        {"It grew 5% this year.", "it grew 5% this year", true},
        {"", "we left", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Policy::isConservativeEditAcceptable(c.candidate, c.source), c.accepted) << c.candidate;
}

TEST(TranscriptPolishPolicyAcceptance, RecoveryAnswers) {
    const std::string source81(81, 'a');
    const struct {
        std::string candidate;
        std::string source;
        bool accepted;
    } cases[] = {
        {std::string(15, 'a'), source81, false},  // less than a fifth of 81 characters
        {std::string(16, 'a'), source81, true},
        {"one two", "one two three four five", false},  // fewer than half of five words
        {"one two three", "one two three four five", true},
        // Ten distinct source words: six shared is below 62 %, seven is enough.
        {"a b c d e f", "a b c d e f g h i j", false},
        {"a b c d e f g", "a b c d e f g h i j", true},
        // Most of the answer's words must come from the source, unless it has three or fewer.
        {"alpha xray yankee zulu whiskey", "alpha bravo charlie delta", false},
        {"alpha xray yankee", "alpha bravo charlie delta", true},
        {"It grew 5 this year.", "it grew 5% this year", false},
        {"{\"text\": \"a\"}", "a", false},
        {"", "a", false},
    };
    for (const auto& c : cases) EXPECT_EQ(Policy::isAcceptable(c.candidate, c.source), c.accepted) << c.candidate;
}

TEST(TranscriptPolishPolicyAcceptance, StreamingContextLeaks) {
    const struct {
        const char* candidate;
        const char* preceding;
        const char* following;
        bool leaks;
    } cases[] = {
        {"So we went home.", "", "", false},
        {"", "one two three four", "", false},
        {"One two three four and then we left.", "one two three four", "", true},
        {"Two three four and then we left.", "one two three four", "", false},
        // Three words of context are too few to tell.
        {"One two three and then we left.", "one two three", "", false},
        // Of a longer context only the last eight words are compared.
        {"Three four five six seven eight nine ten, then.", "one two three four five six seven eight nine ten", "",
         true},
        {"Four five six seven eight nine ten, then.", "one two three four five six seven eight nine ten", "",
         false},
        {"We left, and then it rained hard.", "", "then it rained hard", true},
        {"We left and then it rained.", "", "then it rained hard", false},
        {"Rained hard today.", "", "rained hard today ok", false},  // shorter than the context words
        {"Here is the target segment: we left.", "", "", true},
        {"PRECEDING CONTEXT \u2014 DO NOT RETURN", "", "", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Policy::leaksStreamingContext(c.candidate, c.preceding, c.following), c.leaks) << c.candidate;
}

TEST(TranscriptPolishPolicyAcceptance, StreamingFinalPass) {
    // Twenty words: an eight-word phrase said twice, then four more.
    const std::string phrase = "alpha bravo charlie delta echo foxtrot golf hotel";
    const std::string source = phrase + " " + phrase + " india juliet kilo lima";
    EXPECT_TRUE(Policy::isStreamingEditAcceptable("Alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo.",
                                                  source));  // 11 of 20: exactly 55 %
    EXPECT_FALSE(Policy::isStreamingEditAcceptable("Alpha bravo charlie delta echo foxtrot golf hotel india juliet.",
                                                   source));  // 10 of 20
    EXPECT_TRUE(Policy::isStreamingEditAcceptable("We left early, and it rained.", "we left early and it rained"));
    EXPECT_FALSE(Policy::isStreamingEditAcceptable("We left late.", "we left early"));
    EXPECT_FALSE(Policy::isStreamingEditAcceptable("It grew 5 this year.", "it grew 5% this year"));
    // Scaffolding words are refused even where the speaker said them.
    EXPECT_FALSE(Policy::isStreamingEditAcceptable("We hit the target segment.", "we hit the target segment"));
}

TEST(TranscriptPolishPolicyAcceptance, EveryExampleAnswerPassesTheRules) {
    // A history that teaches what the rules reject would train the model to be rejected.
    for (const auto& exchange : Policy::fewShotHistory())
        EXPECT_TRUE(Policy::isConservativeEditAcceptable(exchange.assistant, exchange.user)) << exchange.user;
    for (const auto& exchange : Policy::recoveryHistory()) {
        EXPECT_TRUE(Policy::isAcceptable(exchange.assistant, exchange.user)) << exchange.user;
        const auto deletions = Policy::orderedSubsetDeletionIndices(exchange.assistant, exchange.user);
        ASSERT_TRUE(deletions.has_value()) << exchange.user;
        EXPECT_TRUE(Policy::deletionsAreWithinBudget(*deletions, Policy::wordTokens(exchange.user), exchange.user,
                                                     Policy::DeletionBudget::recovery))
            << exchange.user;
    }
}

}  // namespace
}  // namespace murmurline
