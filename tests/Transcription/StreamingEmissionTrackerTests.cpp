#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Transcription/StreamingEmissionTracker.h"
#include "Transcription/StreamingTranscriptPolicy.h"

namespace murmurline {
namespace {

using Texts = std::vector<std::string>;

Texts sourcesOf(const std::vector<StreamingStableRange>& ranges) {
    Texts out;
    for (const auto& range : ranges) out.push_back(range.source);
    return out;
}

TEST(StreamingEmissionTracker, EmitsTheWholeFirstPrefixWithoutContext) {
    StreamingEmissionTracker tracker;
    EXPECT_TRUE(tracker.newRanges("  \n").empty());
    EXPECT_TRUE(tracker.emittedSegments().empty());

    const auto ranges = tracker.newRanges("  One two. Three four five.  ");
    EXPECT_EQ(ranges, (std::vector<StreamingStableRange>{{"One two. Three four five.", "", ""}}));
    EXPECT_EQ(tracker.emittedSegments(), (Texts{"One two.", "Three four five."}));
}

TEST(StreamingEmissionTracker, EmitsOnlyWhatIsNewAsThePrefixGrows) {
    StreamingEmissionTracker tracker;
    tracker.newRanges("I said yes to that.");
    const auto ranges = tracker.newRanges("I said yes to that. \"We go now,\" she said. Then we left.");
    EXPECT_EQ(ranges, (std::vector<StreamingStableRange>{
                          {"\"We go now,\" she said. Then we left.", "I said yes to that.", ""}}));
    EXPECT_EQ(tracker.emittedSegments(), (Texts{"I said yes to that.", "\"We go now,\" she said.", "Then we left."}));
}

TEST(StreamingEmissionTracker, ReemitsTextTheRecognizerRevised) {
    StreamingEmissionTracker tracker;
    tracker.newRanges("I think we should go. It is late.");
    const auto ranges = tracker.newRanges("I think we shouldn't go. It is late. See you.");
    EXPECT_EQ(sourcesOf(ranges), (Texts{"I think we shouldn't go. It is late. See you."}));
}

// Emitting the same committed prefix twice yields nothing the second time, and the ranges
// of a growing prefix add up to the prefix, each sentence once.
TEST(StreamingEmissionTracker, EmitsEachStableSentenceOnce) {
    const Texts transcripts[] = {
        {"One two three.", "Four five six seven.", "Eight nine ten."},
        {"Das kostet 5 \u20AC.", "Wir gehen jetzt.", "Dann kommt der Bus.", "Gut."},
        {"It was great \U0001F44D.", "So I was thinking \u2026", "we could stay.", "\"Fine,\" he said."},
        {"Il a dit \u00ABoui.\u00BB", "(Vraiment?)", "Oui, vraiment.", "3.5 millions."},
    };
    for (const auto& sentences : transcripts) {
        StreamingEmissionTracker tracker;
        std::string prefix;
        Texts emitted;
        for (const auto& sentence : sentences) {
            prefix += (prefix.empty() ? "" : " ") + sentence;
            const auto ranges = tracker.newRanges(prefix);
            ASSERT_EQ(ranges.size(), 1u) << prefix;
            EXPECT_EQ(ranges[0].source, sentence) << prefix;
            EXPECT_EQ(ranges[0].precedingContext,
                      StreamingTranscriptPolicy::contextSlice(prefix.substr(0, prefix.size() - sentence.size()), true));
            emitted.push_back(ranges[0].source);
            EXPECT_TRUE(tracker.newRanges(prefix).empty()) << prefix;
        }
        EXPECT_EQ(emitted, sentences);
    }
}

// Text without words beside emitted sentences is never emitted on its own, so a prefix seen
// again still yields nothing.
TEST(StreamingEmissionTracker, WordlessTextBesideEmittedSentencesIsNotEmittedAgain) {
    const Texts growingPrefixes[] = {
        {"Thanks for the help.", "Thanks for the help. \U0001F44D", "Thanks for the help. \U0001F44D See you soon. :)"},
        {"\U0001F44D Thanks for all the help.", "\U0001F44D Thanks for all the help. \u00BFQu\u00E9 tal?"},
        {"He left.", "He left. \"Come back now,\" she said.", "He left. \"Come back now,\" she said. \u2014"},
    };
    for (const auto& prefixes : growingPrefixes) {
        StreamingEmissionTracker tracker;
        for (const auto& prefix : prefixes) {
            tracker.newRanges(prefix);
            EXPECT_TRUE(tracker.newRanges(prefix).empty()) << prefix;
        }
    }
}

}  // namespace
}  // namespace murmurline
