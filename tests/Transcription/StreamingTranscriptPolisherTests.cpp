/*
 * Checks which model calls the polisher makes while a dictation is still running, and how it
 * builds the final text from their answers. The fixture has two hand-run executors, one for the
 * polisher and one for the scripted model, so a test can stop while a call is under way. make()
 * has to come before consume() and finalize(); settle() then runs both executors until neither has
 * work. What the model was asked is read from the processor's recorded calls, and the path taken
 * from the result's diagnostics.
 */
#include "Transcription/StreamingTranscriptPolisher.h"

#include <gtest/gtest.h>

#include "Concurrency/JoinHandle.h"
#include "Concurrency/ManualExecutor.h"
#include "Support/ScriptedTranscriptPolishing.h"
#include "Transcription/StreamingTranscriptPolicy.h"
#include "Transcription/StreamingTranscriptReconciler.h"

namespace murmurline {
namespace {

using Strategy = StreamingFinalizationDiagnostics::Strategy;
using Reason = StreamingFinalizationDiagnostics::FullPassReason;

// As the recognizer gives them: no capitals, so that a polished answer differs from its source.
const std::string s1 = "the quick brown fox jumps over the lazy dog.";
const std::string s2 = "then we walked along the river for hours.";
const std::string s3 = "nobody expected the weather to turn so quickly.";
const std::string s4 = "by evening everyone had gone back home again.";

std::string join(std::initializer_list<std::string> parts) {
    std::string joined;
    for (const auto& part : parts) joined += (joined.empty() ? "" : " ") + part;
    return joined;
}

// The scripted model's answer: every sentence starts with a capital.
std::string capitalized(std::string text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A sentence opens at index 0 or right after ". ", so "dog. then" becomes "dog. Then". A
        // letter behind a quotation mark stays small, because the character before it is the mark
        // and not the space.
        const bool opensSentence = i == 0 || (i >= 2 && text[i - 1] == ' ' && text[i - 2] == '.');
        if (opensSentence && text[i] >= 'a' && text[i] <= 'z') text[i] = char(text[i] - 'a' + 'A');
    }
    return text;
}

class StreamingTranscriptPolisherTest : public ::testing::Test {
protected:
    // Ties the polisher to the processor_ of this moment, so a test that swaps processor_ must
    // call this again afterwards. The capitalizing answer is a default that a later setAnswer()
    // replaces, which lets a test have its first segments answered normally and a later call fail.
    void make(bool enabled = true) {
        processor_->setAnswer([](const ScriptedTranscriptPolishing::Call& call) { return capitalized(call.text); });
        polisher_ = StreamingTranscriptPolisher::create(enabled, PostProcessingModel::qwen3_0_6b,
                                                        processor_, loop_);
    }
    // An answer from the model can queue work on the loop, and that work can make the next model
    // call, so one pass over both is not enough. The counts are added rather than joined with ||,
    // so both executors run in each round.
    void settle() {
        while (loop_.runUntilIdle() + model_.runUntilIdle() > 0) {
        }
    }
    // Runs the loop but not model_, so a call made here is still under way on return; settle()
    // lets it finish.
    void consume(std::string source, std::string preceding = {}, std::string following = {}) {
        spawn(loop_, polisher_->consumeStableSegment({std::move(source), std::move(preceding),
                                                      std::move(following)}));
        loop_.runUntilIdle();
    }
    // Suits tests that want just the outcome. A test that looks at a finalize still waiting has to
    // spawn it itself, as this one settles before it returns.
    LiveDictationResult finalize(const std::string& raw) {
        auto handle = spawn(loop_, polisher_->finalize(raw));
        settle();
        return handle.result();
    }
    // Ranges polished during finalize are in here too, since they are not whole-text calls either.
    std::vector<std::string> segmentCalls() const {
        std::vector<std::string> texts;
        for (const auto& call : processor_->calls())
            if (!call.wholeText) texts.push_back(call.text);
        return texts;
    }
    std::size_t wholeCalls() const {
        std::size_t count = 0;
        // wholeText is a bool, so adding it counts the calls that have it set.
        for (const auto& call : processor_->calls()) count += call.wholeText;
        return count;
    }

    // Both executors stand before processor_ because its initializer takes model_, and members are
    // built in the order of their declaration.
    ManualExecutor loop_;
    ManualExecutor model_;
    std::shared_ptr<ScriptedTranscriptPolishing> processor_ =
        std::make_shared<ScriptedTranscriptPolishing>(model_);
    // Null until make() has run.
    std::shared_ptr<StreamingTranscriptPolisher> polisher_;
};

TEST_F(StreamingTranscriptPolisherTest, DisabledPolishesNothingAndReturnsTheCleanedText) {
    make(false);
    consume(join({s1, s2}));
    settle();
    // rawTranscript loses the filler as well: it holds the cleaned text, not the string given to
    // finalize().
    const auto result = finalize("Um, " + s1);
    EXPECT_TRUE(processor_->calls().empty());
    EXPECT_EQ(result.rawTranscript, s1);
    EXPECT_EQ(result.transcript, s1);
    EXPECT_EQ(result.finalizationDiagnostics.strategy, Strategy::notApplicable);
    EXPECT_EQ(result.finalizationDiagnostics.fullPassReason, Reason::postProcessingDisabled);
}

TEST_F(StreamingTranscriptPolisherTest, AnEmptyTranscriptIsNotApplicableEvenWhenEnabled) {
    make();
    consume("Um, uh.");
    settle();
    // Cleaning leaves nothing of either text. An enabled polisher then reports the same reason as
    // a disabled one, so fullPassReason alone does not tell the two apart.
    const auto result = finalize("Uh.");
    EXPECT_TRUE(processor_->calls().empty());
    EXPECT_EQ(result.transcript, "");
    EXPECT_EQ(result.finalizationDiagnostics.fullPassReason, Reason::postProcessingDisabled);
}

TEST_F(StreamingTranscriptPolisherTest, HoldsAShortLastSentenceAndJoinsItToTheNextRange) {
    make();
    consume(join({s1, "We went home."}));
    settle();
    EXPECT_EQ(segmentCalls(), std::vector<std::string>{s1});
    // The caller names "We went home." as the preceding text, but that sentence is now part of the
    // segment itself. Its context must therefore be what stood before the held sentence, which is
    // s1.
    consume(s2, "We went home.");
    settle();
    EXPECT_EQ(segmentCalls(), (std::vector<std::string>{s1, "We went home. " + s2}));
    const auto second = processor_->calls()[1];
    EXPECT_EQ(second.precedingContext, s1) << "the held segment keeps its own context";
}

TEST_F(StreamingTranscriptPolisherTest, AHeldLongSegmentGoesAheadWithTheNextRangeAsContext) {
    make();
    // Six words without a sentence end are held at first, like the short sentence in the test
    // above. Once s2 arrives they are sent on their own instead of being merged into its text, and
    // each of the two serves as context for the other.
    const std::string unfinished = "And then the five of us";
    consume(unfinished);
    settle();
    EXPECT_TRUE(processor_->calls().empty());
    consume(s2, unfinished);
    settle();
    const auto calls = processor_->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].text, unfinished);
    EXPECT_EQ(calls[0].followingContext, s2);
    EXPECT_EQ(calls[1].text, s2);
    EXPECT_EQ(calls[1].precedingContext, unfinished);
}

TEST_F(StreamingTranscriptPolisherTest, FallsBackToOneWholeTranscriptPolish) {
    const struct {
        const char* name;
        std::vector<std::string> ranges;
        bool failFirstSegment;
        std::string finalTranscript;
        Reason reason;
    } cases[] = {
        {"a streaming call failed", {s1, s2}, true, join({s1, s2, s3}), Reason::streamingSegmentFailure},
        {"nothing polished yet", {}, false, join({s1, s2}), Reason::noCompletedSegments},
        {"every sentence rewritten", {s1, s2}, false,
         "Completely different words were recognized at the very end of it all.",
         Reason::noSafeAnchors},
    };
    for (const auto& c : cases) {
        // A new processor has no recorded calls, so the counts below belong to one case. It must
        // be in place before make(), which hands it to the polisher.
        processor_ = std::make_shared<ScriptedTranscriptPolishing>(model_);
        make();
        bool failed = false;
        processor_->setAnswer([&](const ScriptedTranscriptPolishing::Call& call) -> std::string {
            // Throws for the first segment call only. If s2 were still sent after that, it would
            // get an answer and the segment count at the end of the loop would be 2.
            if (c.failFirstSegment && !call.wholeText && !failed) {
                failed = true;
                throw std::runtime_error("model failure");
            }
            return call.wholeText ? "Polished." : call.text;
        });
        std::string preceding;
        for (const auto& range : c.ranges) {
            consume(range, preceding);
            settle();
            preceding = range;
        }
        const auto result = finalize(c.finalTranscript);
        EXPECT_EQ(result.transcript, "Polished.") << c.name;
        EXPECT_EQ(result.rawTranscript, c.finalTranscript) << c.name;
        EXPECT_EQ(result.finalizationDiagnostics.strategy, Strategy::wholeTranscript) << c.name;
        EXPECT_EQ(result.finalizationDiagnostics.fullPassReason, c.reason) << c.name;
        EXPECT_EQ(result.finalizationDiagnostics.reprocessedRangeCount, 1) << c.name;
        // A whole-transcript polish counts each word as reprocessed: 9 + 8 + 8 = 25 for s1, s2 and
        // s3 in the first case.
        EXPECT_EQ(result.finalizationDiagnostics.reprocessedWordCount,
                  int(StreamingTranscriptReconciler::words(c.finalTranscript).size()))
            << c.name;
        EXPECT_EQ(wholeCalls(), 1u) << c.name;
        if (c.failFirstSegment) {
            EXPECT_EQ(segmentCalls().size(), 1u) << "later ranges are ignored";
        }
    }
}

TEST_F(StreamingTranscriptPolisherTest, AFailedWholeTranscriptPolishKeepsTheCleanedText) {
    make();
    processor_->setAnswer([](const ScriptedTranscriptPolishing::Call&) -> std::string {
        throw std::runtime_error("model failure");
    });
    // The exception does not reach the caller. The reason still says why the whole transcript was
    // tried, not that the try failed.
    const auto result = finalize(join({s1, s2}));
    EXPECT_EQ(result.transcript, result.rawTranscript);
    EXPECT_EQ(result.finalizationDiagnostics.fullPassReason, Reason::noCompletedSegments);
}

TEST_F(StreamingTranscriptPolisherTest, FinalizeWaitsForTheSegmentInProgressAndReprocessesTheRest) {
    make();
    // One range of four sentences becomes a segment per sentence, sent one at a time: s2 goes out
    // once s1 has its answer.
    consume(join({s1, s2, s3, s4}), {}, {});
    loop_.runUntilIdle();
    // Segment 1 answered, segment 2 under way.
    model_.runOne();
    loop_.runUntilIdle();
    ASSERT_EQ(segmentCalls(), (std::vector<std::string>{s1, s2}));

    auto finalizing = spawn(loop_, polisher_->finalize(join({s1, s2, s3, s4})));
    loop_.runUntilIdle();
    EXPECT_FALSE(finalizing.isDone());
    settle();
    const auto result = finalizing.result();
    // s3 and s4 had not been sent when finalize began, so they reach the model together as one
    // range instead of as two segments.
    EXPECT_EQ(segmentCalls(), (std::vector<std::string>{s1, s2, join({s3, s4})}));
    // The reused segments bring their polished text, the rest its own polish.
    EXPECT_EQ(result.transcript, join({capitalized(s1), capitalized(s2), capitalized(join({s3, s4}))}));
    EXPECT_EQ(result.rawTranscript, join({s1, s2, s3, s4}));
    const auto& d = result.finalizationDiagnostics;
    EXPECT_EQ(d.strategy, Strategy::anchoredRanges);
    EXPECT_FALSE(d.fullPassReason);
    EXPECT_EQ(d.completedSegmentCount, 2);
    EXPECT_EQ(d.reusedSegmentCount, 2);
    // 9 + 8 = 17 words are reused, and the 8 + 8 = 16 words of s3 and s4 are reprocessed.
    EXPECT_EQ(d.reusedWordCount, int(StreamingTranscriptReconciler::words(join({s1, s2})).size()));
    EXPECT_EQ(d.reprocessedRangeCount, 1);
    EXPECT_EQ(d.reprocessedWordCount, int(StreamingTranscriptReconciler::words(join({s3, s4})).size()));
}

TEST_F(StreamingTranscriptPolisherTest, ALongFinalRangeIsPolishedInChunksWithTheirNeighboursAsContext) {
    make();
    consume(s1);
    settle();
    // One round of s2, s3 and s4 is 135 characters. With the joining spaces eleven rounds give
    // 1495 and the twelfth 1631, which needs at least three chunks of up to 608.
    std::string rest;
    while (rest.size() < 1500) rest += (rest.empty() ? "" : " ") + join({s2, s3, s4});
    const auto result = finalize(join({s1, rest}));
    EXPECT_EQ(result.finalizationDiagnostics.strategy, Strategy::anchoredRanges);

    const auto calls = processor_->calls();
    ASSERT_GE(calls.size(), 4u);  // the live segment, then at least three chunks
    const std::vector<ScriptedTranscriptPolishing::Call> chunks(calls.begin() + 1, calls.end());
    // Context is source text, not polished text: s1 is expected here without its capital, and the
    // neighbours below are compared by what was sent, not by what was answered.
    EXPECT_EQ(chunks.front().precedingContext, s1);
    EXPECT_EQ(chunks.back().followingContext, "");
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        EXPECT_LE(chunks[i].text.size(), 600u + 8) << i;
        if (i > 0) {
            EXPECT_EQ(chunks[i].precedingContext,
                      StreamingTranscriptPolicy::contextSlice(chunks[i - 1].text, true))
                << i;
        }
        if (i + 1 < chunks.size()) {
            EXPECT_EQ(chunks[i].followingContext,
                      StreamingTranscriptPolicy::contextSlice(chunks[i + 1].text, false))
                << i;
        }
    }
    std::string polishedChunks;
    for (const auto& chunk : chunks) polishedChunks += " " + capitalized(chunk.text);
    EXPECT_EQ(result.transcript, capitalized(s1) + polishedChunks);
}

TEST_F(StreamingTranscriptPolisherTest, AFailedOrRejectedFinalRangeFallsBackToTheWholeTranscript) {
    const struct {
        const char* name;
        std::function<std::string(const std::string&)> finalRangeAnswer;
        Reason reason;
    } cases[] = {
        {"the range's call fails", [](const std::string&) -> std::string { throw std::runtime_error("model failure"); },
         Reason::rangePolishingFailure},
        {"the assembled text drops the range's words", [](const std::string&) { return std::string("Okay."); },
         Reason::reconciledCandidateRejected},
    };
    for (const auto& c : cases) {
        processor_ = std::make_shared<ScriptedTranscriptPolishing>(model_);
        make();
        consume(s1);
        settle();
        ASSERT_EQ(segmentCalls(), std::vector<std::string>{s1}) << c.name;
        // Set after s1 has settled, so that segment keeps its good answer and the trouble starts
        // with the range left for finalize. "Okay." would put one word in place of the 16 in s2
        // and s3.
        processor_->setAnswer([&](const ScriptedTranscriptPolishing::Call& call) -> std::string {
            return call.wholeText ? std::string("Polished.") : c.finalRangeAnswer(call.text);
        });
        const auto result = finalize(join({s1, s2, s3}));
        EXPECT_EQ(segmentCalls(), (std::vector<std::string>{s1, join({s2, s3})})) << c.name;
        EXPECT_EQ(result.transcript, "Polished.") << c.name;
        EXPECT_EQ(result.finalizationDiagnostics.strategy, Strategy::wholeTranscript) << c.name;
        EXPECT_EQ(result.finalizationDiagnostics.fullPassReason, c.reason) << c.name;
        EXPECT_EQ(result.finalizationDiagnostics.completedSegmentCount, 1) << c.name;
        // The segment stays counted as completed, but the result has none of its words, so nothing
        // counts as reused.
        EXPECT_EQ(result.finalizationDiagnostics.reusedWordCount, 0) << c.name;
        EXPECT_EQ(wholeCalls(), 1u) << c.name;
    }
}

TEST_F(StreamingTranscriptPolisherTest, ACancelledFinalizeStillWaitsForTheCallUnderWay) {
    make();
    consume(join({s1, s2}));
    loop_.runUntilIdle();
    ASSERT_EQ(segmentCalls(), std::vector<std::string>{s1});  // under way

    auto finalizing = spawn(loop_, polisher_->finalize(join({s1, s2})));
    loop_.runUntilIdle();
    // Cancelling does not cut the running call short. finalize stays pending until the model has
    // answered, and s2 is not sent in the meantime.
    finalizing.cancel();
    loop_.runUntilIdle();
    // Nothing more is asked of the model while the first call runs.
    EXPECT_EQ(processor_->calls().size(), 1u);
    EXPECT_FALSE(finalizing.isDone());
    settle();
    ASSERT_TRUE(finalizing.isDone());
    const auto result = finalizing.result();
    EXPECT_EQ(result.finalizationDiagnostics.completedSegmentCount, 1) << "the call's result was kept";
    EXPECT_EQ(result.rawTranscript, join({s1, s2}));
}

TEST_F(StreamingTranscriptPolisherTest, KeepsTextWithoutWordsBesideReusedSegments) {
    const struct {
        std::string finalTranscript;
        std::string transcript;
    } cases[] = {
        {s1 + " \U0001F44D", capitalized(s1) + " \U0001F44D"},
        {"\U0001F44D " + s1, "\U0001F44D " + capitalized(s1)},
        {s1 + " \"" + s2, capitalized(s1) + " \"" + capitalized(s2)},
    };
    for (const auto& c : cases) {
        processor_ = std::make_shared<ScriptedTranscriptPolishing>(model_);
        make();
        // Both sentences are polished ahead in each case, though the first two transcripts contain
        // just s1. A segment without a match is left out and does not force another call.
        consume(join({s1, s2}));
        settle();
        const auto result = finalize(c.finalTranscript);
        // In the third case the capital behind the quotation mark shows that the stored answer for
        // s2 was used: capitalized() on the text with the mark would leave that letter small.
        EXPECT_EQ(result.transcript, c.transcript);
        EXPECT_EQ(result.finalizationDiagnostics.strategy, Strategy::anchoredRanges) << c.finalTranscript;
        EXPECT_EQ(result.finalizationDiagnostics.reprocessedRangeCount, 0) << c.finalTranscript;
    }
}

TEST_F(StreamingTranscriptPolisherTest, CancelLetsTheCallUnderWayFinishAndPolishesNothingMore) {
    make();
    consume(join({s1, s2, s3}));
    loop_.runUntilIdle();
    ASSERT_EQ(segmentCalls().size(), 1u);
    spawn(loop_, polisher_->cancel());
    loop_.runUntilIdle();
    settle();
    // A range that arrives after cancel() is dropped, and so are s2 and s3, which were still
    // waiting.
    consume(s4, s3);
    settle();
    EXPECT_EQ(segmentCalls(), std::vector<std::string>{s1});
}

}  // namespace
}  // namespace murmurline
