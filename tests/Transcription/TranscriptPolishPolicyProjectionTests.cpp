#include <gtest/gtest.h>

#include <string>

#include "Transcription/TranscriptPolishPolicy.h"

namespace murmurline {
namespace {

using Policy = TranscriptPolishPolicy;

struct ProjectionCase {
    const char* source;
    const char* candidate;
    std::optional<std::string> projected;
};

void expectProjections(std::span<const ProjectionCase> cases) {
    for (const auto& c : cases)
        EXPECT_EQ(Policy::conservativeProjection(c.candidate, c.source), c.projected)
            << c.source << " / " << c.candidate;
}

TEST(TranscriptPolishPolicyProjection, KeepsPunctuationCapitalsAndPermittedDeletions) {
    const ProjectionCase cases[] = {
        {"we left early and it rained", "We left early, and it rained.", "We left early, and it rained."},
        // One copy of a doubled word may go: an allowance of 1 plus a slack of 4.
        {"we we left early", "We left early.", "We left early."},
        {"I think I think we should go", "I think we should go.", "I think we should go."},
        // A cut-off word before its completion may go even without repeats.
        {"we need to fin finish this", "We need to finish this.", "We need to finish this."},
        // Asterisks and underscore emphasis are removed when the source has none.
        {"we left early", "We left *early*.", "We left early."},
        {"we left early", "We left **early**.", "We left early."},
        {"we left early", "We left _early_.", "We left early."},
        {"we left and then came back", "We left. and then came back.", "We left and then came back."},
        {"we left. and then came back", "We left. and then came back.", "We left. and then came back."},
    };
    expectProjections(cases);
}

TEST(TranscriptPolishPolicyProjection, PutsTheSourceWordsBack) {
    const ProjectionCase cases[] = {
        {"we left early", "We went early.", "We left early."},
        {"we left early", "We left very early.", "We left early."},
        {"we left early", "Yesterday we left early.", "we left early."},
        {"meet kubrix at noon", "Meet Kubernetes at noon.", "Meet kubrix at noon."},
        // A word written differently is a different word: the source spelling stands.
        {"we loved the cafe\u0301 \U0001F44D", "We loved the caf\u00E9 \U0001F44D.", "We loved the cafe\u0301 \U0001F44D."},
        {"it costs 3.5 dollars", "It costs 35 dollars.", "It costs 3.5 dollars."},
        // Within a changed stretch, deleted words come back too.
        {"we left on monday sorry tuesday", "We left Wednesday.", "We left on monday sorry tuesday."},
    };
    expectProjections(cases);
}

TEST(TranscriptPolishPolicyProjection, RejectsWhatItCannotRepair) {
    const std::string source = "we left early";
    const ProjectionCase cases[] = {
        {"we left early today", "We left early.", std::nullopt},         // an ordinary word dropped
        {"i think i think we should go", "I think think we should go.", std::nullopt},  // half a copy
        {"the pre-pro program is ready", "The pre-program is ready.", std::nullopt},
        {"it costs 3.5 dollars", "It costs 3 dollars.", std::nullopt},   // digits lost
        {"we left early", "{\"text\": \"We left early.\"}", std::nullopt},
        {"we left early", "[We left early.]", std::nullopt},
        {"we left early", "```We left early.```", std::nullopt},
        {"we left early", "We left <b>early</b>.", std::nullopt},
        {"we left early", "We left ~~early~~.", std::nullopt},
        {"we left early", "We left __early__.", std::nullopt},
        {"we left early", "", std::nullopt},
        {"", "Hello.", std::nullopt},
        {"we left early", "...", std::nullopt},
    };
    expectProjections(cases);
    // Longer than twice the source and 120 characters.
    std::string longAnswer = "We left early";
    while (longAnswer.size() <= 2 * source.size() + 120) longAnswer += ", early";
    EXPECT_EQ(Policy::conservativeProjection(longAnswer, source), std::nullopt);
}

TEST(TranscriptPolishPolicyProjection, NumbersKeepTheirSymbols) {
    const ProjectionCase cases[] = {
        // Dropped: the unit word goes, the symbol comes back.
        {"5% more", "5 percent more", "5% more"},
        {"it costs $5", "It costs 5 dollars.", "It costs $5."},
        {"-3 degrees outside", "3 degrees outside.", "-3 degrees outside."},
        // Added: the spoken words stand without the model's symbol.
        {"it grew five percent this year", "It grew 5% this year.", "It grew five percent this year."},
        {"it costs five dollars", "It costs $5.", "It costs five dollars."},
        {"minus three degrees", "-3 degrees.", "minus three degrees."},
        {"it grew 5 this year", "It grew 5% this year.", "It grew 5 this year."},
        {"a rise of 5\u00A0% today", "A rise of 5 percent today.", "A rise of 5 % today."},
        {"a rise of 5 % today", "A rise of 5% today.", "A rise of 5 % today."},
        // Moved.
        {"it costs $5", "It costs 5$.", "It costs $5."},
        {"it costs 20\u20AC", "It costs \u20AC20.", "It costs 20\u20AC."},
        // Kept as they are.
        {"it grew 3.5% in 2020-2021", "It grew 3.5% in 2020-2021.", "It grew 3.5% in 2020-2021."},
        {"covid-19 cases", "COVID-19 cases.", "COVID-19 cases."},
        {"we paid $1,500", "We paid $1,500.", "We paid $1,500."},
        {"we paid $1,500", "We paid $1500.", "We paid $1,500."},
    };
    expectProjections(cases);
}

TEST(TranscriptPolishPolicyProjection, EveryExampleAnswerIsProjectedUnchanged) {
    for (const auto& exchange : Policy::fewShotHistory())
        EXPECT_EQ(Policy::conservativeProjection(exchange.assistant, exchange.user), std::string(exchange.assistant))
            << exchange.user;
}

}  // namespace
}  // namespace murmurline
