#include <gtest/gtest.h>

#include "Concurrency/CancellationError.h"
#include "Models/MurmurlineError.h"
#include "Support/EchoingResponder.h"
#include "Support/PostProcessorHarness.h"
#include "Transcription/PolishingPrompts.h"

namespace murmurline {
namespace {

constexpr auto qwen = PostProcessingModel::qwen3_0_6b;
using Call = ScriptedLanguageModelRuntime::Call;
using Stage = PostProcessingCallRecord::Stage;
using Outcome = PostProcessingCallRecord::Outcome;

bool contains(std::string_view text, std::string_view part) {
    return EchoingResponder::contains(text, part);
}
bool isRecovery(const Call& call) { return EchoingResponder::isRecovery(call); }
bool isStreaming(const Call& call) { return EchoingResponder::isStreaming(call); }

std::vector<std::pair<Stage, Outcome>> stagesOf(const std::vector<PostProcessingCallRecord>& records) {
    std::vector<std::pair<Stage, Outcome>> stages;
    for (const auto& record : records) stages.emplace_back(record.stage, record.outcome);
    return stages;
}

class TranscriptPostProcessorPolishing : public ::testing::Test {
protected:
    TranscriptPostProcessorPolishing() { h.runtime.setResponder(EchoingResponder{}); }

    std::string polish(const std::string& text) { return h.run(h.processor->polish(text, qwen)); }
    std::string polishSegment(const std::string& segment, const std::string& preceding,
                              const std::string& following) {
        return h.run(h.processor->polishStreamingSegment(segment, preceding, following, qwen));
    }
    std::vector<PostProcessingCallRecord> records() { return h.run(h.processor->drainCallRecords()); }

    PostProcessorHarness h;
};

TEST_F(TranscriptPostProcessorPolishing, TheEmptyTextPreparesTheModelButAsksItNothing) {
    EXPECT_EQ(polish(""), "");
    EXPECT_EQ(h.runtime.loads().size(), 1u);
    EXPECT_EQ(h.runtime.callCount(), 0u);
}

TEST_F(TranscriptPostProcessorPolishing, AsksForAGreedyBoundedAnswerWithoutThinking) {
    const struct {
        int words;
        int budget;
    } cases[] = {{1, 512}, {42, 512}, {43, 513}, {44, 516}, {472, 1800}, {500, 1800}};
    for (const auto& c : cases) {
        std::string source;
        for (int i = 0; i < c.words; ++i) source += (i ? " " : "") + std::string("word");
        EXPECT_EQ(TranscriptPostProcessor::generationParameters(source).maximumTokens, c.budget)
            << c.words;
    }

    EXPECT_EQ(polish("We met at noon."), "We met at noon.");
    const auto call = h.runtime.calls().at(0);
    EXPECT_EQ(call.parameters.temperature, 0.0f);
    EXPECT_EQ(call.parameters.topP, 1.0f);
    EXPECT_EQ(call.parameters.prefillStepSize, 512);
    EXPECT_EQ(call.parameters.maximumTokens, 512);
    EXPECT_FALSE(call.parameters.repetitionPenalty);
    EXPECT_EQ(call.templateVariables.at("enable_thinking"), LanguageModelRuntime::TemplateValue(false));
    EXPECT_EQ(call.systemPrompt(), PolishingPrompts::copyEditingSystemPrompt);
    EXPECT_EQ(call.messages.size(), 1u + 2 * PolishingPrompts::fewShotHistory.size() + 1);
    EXPECT_EQ(call.userPrompt(), PolishingPrompts::chunkPrompt("We met at noon."));
}

// The fake runtime fails any generation whose caches do not hold exactly the prompt before the
// fed tokens, so a reuse that passes here is a correct one.
TEST_F(TranscriptPostProcessorPolishing, CallsOfOneKindReuseTheSharedPromptPrefix) {
    polish("We met at noon.");
    polish("They left before dinner.");
    const auto calls = h.runtime.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].fedTokenCount, calls[0].promptTokenCount);
    const auto second = records().at(1);
    EXPECT_GE(second.reusedPromptTokenCount, 16);
    EXPECT_EQ(calls[1].fedTokenCount, second.promptTokenCount - second.reusedPromptTokenCount);
    EXPECT_GT(second.reusedPromptTokenCount, second.promptTokenCount / 2);
}

TEST_F(TranscriptPostProcessorPolishing, ARejectedChunkOfSeveralSentencesIsPolishedSentenceBySentence) {
    const std::string first =
        "The committee met on Tuesday to review the budget for the coming year and the plans for it.";
    const std::string second =
        "Everyone agreed that the new building should open before the end of the summer holidays.";
    const std::string chunk = first + " " + second;
    h.runtime.setResponder([&](const Call& call) -> std::string {
        if (contains(call.userPrompt(), chunk)) return "";  // nothing usable
        return contains(call.userPrompt(), first) ? first : second;
    });
    EXPECT_EQ(polish(chunk), chunk);
    EXPECT_EQ(stagesOf(records()), (std::vector<std::pair<Stage, Outcome>>{
                                       {Stage::standalone, Outcome::projectionRejected},
                                       {Stage::fallbackChunk, Outcome::accepted},
                                       {Stage::fallbackChunk, Outcome::accepted}}));
}

TEST_F(TranscriptPostProcessorPolishing, ARejectedSentenceGoesToTheRecoveryPassWhichMayKeepItUnchanged) {
    const std::string sentence = "I think I think we should leave now.";
    const struct {
        const char* name;
        std::string recoveryAnswer;
        std::string expected;
        Outcome recoveryOutcome;
    } cases[] = {
        {"recovery accepted", "I think we should leave now.", "I think we should leave now.",
         Outcome::accepted},
        {"recovery rejected", "We should go.", sentence, Outcome::recoveryRejected},
    };
    for (const auto& c : cases) {
        h.runtime.setResponder([&](const Call& call) -> std::string {
            return isRecovery(call) ? c.recoveryAnswer : "";
        });
        EXPECT_EQ(polish(sentence), c.expected) << c.name;
        EXPECT_EQ(stagesOf(records()), (std::vector<std::pair<Stage, Outcome>>{
                                           {Stage::standalone, Outcome::projectionRejected},
                                           {Stage::recovery, c.recoveryOutcome}}))
            << c.name;
        const auto last = h.runtime.calls().back();
        EXPECT_EQ(last.userPrompt(), sentence) << "the recovery message is the text itself";
    }
}

TEST_F(TranscriptPostProcessorPolishing, AnAcceptedAnswerWithARepeatIsCleanedByRecovery) {
    const std::string sentence = "We we went to the market.";
    h.runtime.setResponder([&](const Call& call) -> std::string {
        return isRecovery(call) ? "We went to the market." : sentence;
    });
    EXPECT_EQ(polish(sentence), "We went to the market.");
    EXPECT_EQ(stagesOf(records()),
              (std::vector<std::pair<Stage, Outcome>>{{Stage::standalone, Outcome::accepted},
                                                      {Stage::recovery, Outcome::accepted}}));
}

TEST_F(TranscriptPostProcessorPolishing, AStreamingAnswerThatLeaksContextIsRedoneWithoutIt) {
    const std::string preceding = "Earlier we talked about the old fence.";
    const std::string segment = "Then the rain started and we went inside.";
    h.runtime.setResponder([&](const Call& call) -> std::string {
        return isStreaming(call) ? preceding + " " + segment : segment;
    });
    EXPECT_EQ(polishSegment(segment, preceding, ""), segment);
    EXPECT_EQ(stagesOf(records()),
              (std::vector<std::pair<Stage, Outcome>>{{Stage::streaming, Outcome::contextLeaked},
                                                      {Stage::standalone, Outcome::accepted}}));
    EXPECT_FALSE(isStreaming(h.runtime.calls().back()));
}

// A caller cancelled while the model answers gets no further model call, wherever its call
// would go next.
TEST(TranscriptPostProcessorCancellation, NoModelCallFollowsOnceTheCallerIsCancelled) {
    const std::string preceding = "Earlier we talked about the old fence.";
    const std::string segment = "Then the rain started and we went inside.";
    const std::string twoSentences =
        "The committee met on Tuesday to review the budget for the coming year. Everyone agreed that the new "
        "building should open before the end of the summer holidays.";
    std::string twoChunks;
    while (twoChunks.size() < 3000) twoChunks += (twoChunks.empty() ? "" : " ") + twoSentences;
    const struct {
        const char* name;
        bool streaming;
        std::string text;
        std::function<std::string(const Call&)> answer;
    } cases[] = {
        {"the next chunk of a whole text", false, twoChunks, EchoingResponder{}},
        {"the sentence parts of a rejected chunk", false, twoSentences, [](const Call&) { return std::string(); }},
        {"the recovery pass after an accepted answer", false, "We we went to the market.", EchoingResponder{}},
        {"the recovery pass after a rejected sentence", false, "We went to the market.",
         [](const Call&) { return std::string(); }},
        {"the chunk after a leaking streaming answer", true, segment,
         [&](const Call& call) { return isStreaming(call) ? preceding + " " + segment : segment; }},
    };
    for (const auto& c : cases) {
        PostProcessorHarness h;
        h.runtime.setResponder(c.answer);
        JoinHandle<std::string> polishing;
        h.runtime.setDuringGeneration([&](const Call&) { polishing.cancel(); });
        polishing = h.start(c.streaming ? h.processor->polishStreamingSegment(c.text, preceding, "", qwen)
                                        : h.processor->polish(c.text, qwen));
        h.settle();
        ASSERT_TRUE(polishing.isDone()) << c.name;
        EXPECT_THROW(polishing.result(), CancellationError) << c.name;
        EXPECT_EQ(h.runtime.callCount(), 1u) << c.name;
    }
}

TEST_F(TranscriptPostProcessorPolishing, KeepsTheLatest512CallRecords) {
    std::string current;
    h.runtime.setResponder([&](const Call&) { return current; });
    for (int i = 0; i < 600; ++i) {
        current = "Sentence number " + std::to_string(i) + " is here.";
        polishSegment(current, "", "");
    }
    const auto kept = records();
    ASSERT_EQ(kept.size(), 512u);
    EXPECT_EQ(kept.front().source, "Sentence number 88 is here.");
    EXPECT_EQ(kept.back().source, "Sentence number 599 is here.");
    EXPECT_EQ(kept.back().sourceWordCount, 5);
    EXPECT_TRUE(records().empty()) << "draining empties the list";
}

TEST_F(TranscriptPostProcessorPolishing, ARuntimeErrorFailsTheCallAndRecordsNothing) {
    h.runtime.setResponder([](const Call&) -> std::string { throw std::runtime_error("no memory"); });
    EXPECT_THROW(polish("We met at noon."), std::runtime_error);
    EXPECT_TRUE(records().empty());
}

// An unload and a new load while a generation runs leave two containers alive. The second
// container's first generation must wait for the first, and must not start from the caches
// the first leaves behind.
TEST_F(TranscriptPostProcessorPolishing, GenerationsOfAnOldAndANewModelNeverOverlap) {
    polish("A first call fills the prompt cache.");
    JoinHandle<std::string> second;
    bool reentered = false;
    h.runtime.setDuringGeneration([&](const Call&) {
        if (reentered) return;
        reentered = true;
        h.start(h.processor->cancelPreparationAndUnload());
        second = h.start(h.processor->polish("A second call on the new model.", qwen));
        h.settle();
        EXPECT_FALSE(second.isDone()) << "the new generation waits for the one under way";
    });
    const auto old = h.start(h.processor->polish("The call under way on the old model.", qwen));
    h.settle();
    ASSERT_TRUE(old.isDone());
    ASSERT_TRUE(second.isDone());
    EXPECT_EQ(old.result(), "The call under way on the old model.");
    EXPECT_EQ(second.result(), "A second call on the new model.");
    EXPECT_EQ(h.runtime.maximumOverlappingGenerations(), 1);

    const auto calls = h.runtime.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].containerId, calls[0].containerId);
    EXPECT_NE(calls[2].containerId, calls[1].containerId);
    EXPECT_EQ(calls[2].fedTokenCount, calls[2].promptTokenCount) << "nothing reused across models";
}

TEST_F(TranscriptPostProcessorPolishing, AnUnloadedModelIsPreparedAgainBeforePolishing) {
    polish("We met at noon.");
    h.run(h.processor->cancelPreparationAndUnload());
    EXPECT_EQ(polish("They left early."), "They left early.");
    EXPECT_EQ(h.runtime.loads().size(), 2u);
    const auto calls = h.runtime.calls();
    EXPECT_EQ(calls.back().fedTokenCount, calls.back().promptTokenCount);
}

}  // namespace
}  // namespace murmurline
