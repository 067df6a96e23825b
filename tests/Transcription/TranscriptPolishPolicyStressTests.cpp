#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Transcription/TranscriptPolishPolicy.h"

namespace murmurline {
namespace {

using Policy = TranscriptPolishPolicy;

// The streaming polisher and the batch path judge answers at the same time; the rules share
// only their compiled patterns, which must give every thread the answer one thread gets.
TEST(TranscriptPolishPolicyStress, ConcurrentCallersGetTheSameAnswers) {
    struct Case {
        std::string source;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"we we left early and it rained", "<answer>We left early, and it rained.</answer>"},
        {"it grew five percent this year", "Polished transcript: It grew 5% this year."},
        {"\"stop right there\"", "\"Stop right there.\""},
        {"we left and then came back", "```\nWe left. and then came back.\n```"},
        {"it costs $5", "{\"text\": \"It costs 5 dollars.\"}"},
        {"I think I think we should move the meeting to to Friday",
         "<think>ok</think>I think we should move the meeting to Friday."},
    };
    struct Outcome {
        std::string cleaned;
        std::optional<std::string> projected;
        bool recoveryAccepted = false;
        std::vector<std::string> pieces;
        bool operator==(const Outcome&) const = default;
    };
    const auto judge = [](const Case& c) {
        Outcome outcome;
        outcome.cleaned = Policy::cleanModelOutput(c.answer, c.source);
        outcome.projected = Policy::conservativeProjection(outcome.cleaned, c.source);
        outcome.recoveryAccepted = Policy::isAcceptable(outcome.cleaned, c.source);
        outcome.pieces = Policy::chunks(c.source + " " + outcome.cleaned, 17);
        return outcome;
    };
    std::vector<Outcome> expected;
    for (const auto& c : cases) expected.push_back(judge(c));

    constexpr int threadCount = 4;
    constexpr int rounds = 25;
    std::vector<int> mismatches(threadCount, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < rounds; ++round) {
                for (std::size_t i = 0; i < cases.size(); ++i) {
                    const auto& c = cases[(i + static_cast<std::size_t>(t)) % cases.size()];
                    if (!(judge(c) == expected[(i + static_cast<std::size_t>(t)) % cases.size()])) ++mismatches[t];
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < threadCount; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
    EXPECT_EQ(expected[1].projected, "It grew five percent this year.");
}

}  // namespace
}  // namespace murmurline
