#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "Text/Graphemes.h"
#include "Transcription/PolishingPrompts.h"
#include "Transcription/TranscriptPolishPolicy.h"

namespace murmurline {
namespace {

using Prompts = PolishingPrompts;

const std::string instructionOfChunk =
    std::string(Prompts::chunkInstruction) + "\n\n----- BEGIN SPOKEN TRANSCRIPT -----\n";
const std::string instructionOfStream =
    std::string(Prompts::streamingInstruction) + "\n\nPRECEDING CONTEXT \u2014 DO NOT RETURN\n";

TEST(PolishingPrompts, ChunkPromptWrapsTheChunkUnchanged) {
    EXPECT_EQ(Prompts::chunkPrompt(""), instructionOfChunk + "\n----- END SPOKEN TRANSCRIPT -----");
    const std::string chunk = "  line one\n\nline two, \u201Cquoted\u201D  ";
    EXPECT_EQ(Prompts::chunkPrompt(chunk), instructionOfChunk + chunk + "\n----- END SPOKEN TRANSCRIPT -----");
}

TEST(PolishingPrompts, StreamingPromptLaysOutTheThreeSections) {
    const struct {
        const char* preceding;
        const char* segment;
        const char* following;
        std::string sections;
    } cases[] = {
        {"", "so we left", "",
         "None\n\nTARGET SEGMENT \u2014 RETURN ONLY THIS\nso we left\n\nFOLLOWING CONTEXT \u2014 DO NOT RETURN\nNone"},
        {"It rained.", "so we left", "Then it cleared.",
         "It rained.\n\nTARGET SEGMENT \u2014 RETURN ONLY THIS\nso we left\n\n"
         "FOLLOWING CONTEXT \u2014 DO NOT RETURN\nThen it cleared."},
        // A context of white space is sent as it is: only a context without characters is none.
        {" ", "so we left", "\n",
         " \n\nTARGET SEGMENT \u2014 RETURN ONLY THIS\nso we left\n\nFOLLOWING CONTEXT \u2014 DO NOT RETURN\n\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TranscriptPolishPolicy::streamingPrompt(c.segment, c.preceding, c.following),
                  instructionOfStream + c.sections)
            << c.preceding << "|" << c.following;
    }
}

// The instruction each prompt opens with, read from the message itself, must be whole: it ends
// as written, with its sentence closed, and is about as long as intended.
TEST(PolishingPrompts, InstructionsAreCompleteAndEndAsWritten) {
    const auto instructionBefore = [](const std::string& message, const std::string& layout) {
        const std::size_t at = message.find(layout);
        return at == std::string::npos ? std::string() : message.substr(0, at);
    };
    const struct {
        const char* name;
        std::string instruction;
        std::size_t intendedBytes;
        const char* ending;
    } cases[] = {
        {"chunk", instructionBefore(Prompts::chunkPrompt(""), "\n\n----- BEGIN SPOKEN TRANSCRIPT -----\n"), 1315,
         "after comparing it word by word with the source and restoring every source word that is not part of "
         "one of those visible deletion cases, so that nothing the speaker said is missing from the answer."},
        {"streaming", instructionBefore(TranscriptPolishPolicy::streamingPrompt("x", "", ""),
                                        "\n\nPRECEDING CONTEXT \u2014 DO NOT RETURN\n"),
         1306, "Return only the complete polished target segment as plain text, after comparing it word by word "
               "with the target."},
    };
    for (const auto& c : cases) {
        std::string flowing = c.instruction;
        std::replace(flowing.begin(), flowing.end(), '\n', ' ');
        EXPECT_TRUE(flowing.ends_with(c.ending)) << c.name << ": ..." << flowing.substr(flowing.size() - std::min<std::size_t>(flowing.size(), 120));
        EXPECT_NEAR(double(c.instruction.size()), double(c.intendedBytes), 0.05 * double(c.intendedBytes)) << c.name;
        ASSERT_FALSE(c.instruction.empty()) << c.name;
        EXPECT_NE(std::string_view(".?!").find(c.instruction.back()), std::string_view::npos) << c.name;
    }
}

TEST(PolishingPrompts, PromptsAreParagraphsOfWrappedPlainLines) {
    for (const std::string_view prompt : {Prompts::copyEditingSystemPrompt, Prompts::repetitionRemovalSystemPrompt,
                                          Prompts::chunkInstruction, Prompts::streamingInstruction}) {
        EXPECT_FALSE(prompt.starts_with('\n'));
        EXPECT_FALSE(prompt.ends_with('\n'));
        EXPECT_EQ(prompt.find("\n\n\n"), std::string_view::npos);
        std::size_t start = 0;
        while (start <= prompt.size()) {
            const std::size_t end = std::min(prompt.find('\n', start), prompt.size());
            EXPECT_LE(Graphemes::count(prompt.substr(start, end - start)), 105u) << prompt.substr(start, end - start);
            start = end + 1;
        }
    }
    // Five paragraphs in the copy-editing prompt, one in the repetition-removal prompt.
    const auto paragraphs = [](std::string_view text) {
        std::size_t count = 1;
        for (std::size_t at = text.find("\n\n"); at != std::string_view::npos; at = text.find("\n\n", at + 2)) ++count;
        return count;
    };
    EXPECT_EQ(paragraphs(Prompts::copyEditingSystemPrompt), 5u);
    EXPECT_EQ(paragraphs(Prompts::repetitionRemovalSystemPrompt), 1u);
}

TEST(PolishingPrompts, ScaffoldingOfTheStreamingPromptIsRecognized) {
    // An answer that echoes the prompt's own headings is caught by the scaffolding test.
    for (const auto heading : {Prompts::precedingContextHeading, Prompts::targetSegmentHeading,
                               Prompts::followingContextHeading})
        EXPECT_TRUE(TranscriptPolishPolicy::containsStreamingPromptScaffolding(heading)) << heading;
    EXPECT_FALSE(TranscriptPolishPolicy::containsStreamingPromptScaffolding("We returned the context menu."));
}

TEST(PolishingPrompts, HistoriesHaveTheirShape) {
    const auto fewShot = TranscriptPolishPolicy::fewShotHistory();
    const auto recovery = TranscriptPolishPolicy::recoveryHistory();
    ASSERT_EQ(fewShot.size(), 14u);
    ASSERT_EQ(recovery.size(), 4u);
    // Pairs that teach "already correct" answer with the user's own text.
    for (std::size_t pair = 1; pair <= 14; ++pair) {
        const bool identical = (pair >= 7 && pair <= 10) || pair == 12;
        EXPECT_EQ(fewShot[pair - 1].user == fewShot[pair - 1].assistant, identical) << "pair " << pair;
    }
    EXPECT_EQ(recovery[0].user, recovery[0].assistant);
    EXPECT_NE(recovery[1].user, recovery[1].assistant);
    EXPECT_EQ(recovery[2].user, fewShot[0].user);
    EXPECT_EQ(recovery[2].assistant, fewShot[0].assistant);
    EXPECT_EQ(recovery[3].user, fewShot[12].assistant);
    EXPECT_EQ(recovery[3].assistant, fewShot[12].assistant);
    EXPECT_NE(std::string_view(recovery[0].user).find("very very good"), std::string_view::npos);
    EXPECT_NE(std::string_view(fewShot[12].user).find("kings is kings"), std::string_view::npos);
    for (const auto& history : {fewShot, recovery}) {
        for (const auto& exchange : history) {
            EXPECT_EQ(exchange.user.find('\n'), std::string_view::npos) << exchange.user;
            EXPECT_EQ(exchange.assistant.find('\n'), std::string_view::npos) << exchange.assistant;
        }
    }
}

}  // namespace
}  // namespace murmurline
