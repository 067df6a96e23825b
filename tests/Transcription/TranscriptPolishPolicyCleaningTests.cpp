#include <gtest/gtest.h>

#include <string>

#include "Text/Unicode.h"
#include "Transcription/TranscriptPolishPolicy.h"

namespace murmurline {
namespace {

using Policy = TranscriptPolishPolicy;

constexpr const char* sentence = "We moved the launch to Friday.";

TEST(TranscriptPolishPolicyCleaning, RemovesEveryKindOfWrapperAroundAnAnswer) {
    const char* answers[] = {
        "We moved the launch to Friday.",
        "<think>\nThe user wants punctuation.\n</think>\n\nWe moved the launch to Friday.",
        "<THINK>a</THINK> <think>b</think>We moved the launch to Friday.",
        "```text\nWe moved the launch to Friday.\n```",
        "```We moved the launch to Friday.```",
        "Polished transcript: We moved the launch to Friday.",
        "POLISHED TRANSCRIPT:We moved the launch to Friday.",
        "output :   We moved the launch to Friday.",
        "{\"text\": \"We moved the launch to Friday.\"}",
        "{\"transcript\": 3, \"text\": \"We moved the launch to Friday.\"}",
        "\"We moved the launch to Friday.\"",
        "<answer>We moved the launch to Friday.</answer>",
        "<Answer lang=\"en\">\n  We moved the launch to Friday.\n</Answer>",
        "\u201CWe moved the launch to Friday.\u201D",
        "  \n We moved the launch to Friday. \n",
        // Nested: an element inside a JSON string inside an element, one per pass.
        "<result>{\"response\": \"<p>We moved the launch to Friday.</p>\"}</result>",
    };
    for (const char* answer : answers) EXPECT_EQ(Policy::cleanModelOutput(answer, sentence), sentence) << answer;
}

TEST(TranscriptPolishPolicyCleaning, LeavesWhatIsNotAWrapper) {
    const struct {
        const char* answer;
        const char* cleaned;
    } cases[] = {
        // An array is not unwrapped; the wrapper guard rejects it later.
        {"[\"We moved the launch.\"]", "[\"We moved the launch.\"]"},
        {"{\"transcript\": 3}", "{\"transcript\": 3}"},
        // Three passes at most: the fourth wrapper stays.
        {"<a><b><c><d>Hi.</d></c></b></a>", "<d>Hi.</d>"},
        // Two different elements are not one element around the answer.
        {"<b>Hi</b> and <i>there</i>", "<b>Hi</b> and <i>there</i>"},
        // Quotation marks that do not pair up as one wrapper.
        {"\u201CHi.\"", "\u201CHi.\""},
        {"\"", "\""},
        // Only one label is removed, and only at the start.
        {"Text: Output: hello", "Output: hello"},
        {"The result: hello", "The result: hello"},
        {"```", "```"},
    };
    for (const auto& c : cases) EXPECT_EQ(Policy::cleanModelOutput(c.answer, "hello"), c.cleaned) << c.answer;
}

TEST(TranscriptPolishPolicyCleaning, KeepsAWrapperThatTheSourceItselfHas) {
    const struct {
        const char* source;
        const char* answer;
        const char* cleaned;
    } cases[] = {
        // A quoted source stays quoted, whichever quotation marks the answer uses.
        {"\"stop right there\"", "\"Stop right there.\"", "\"Stop right there.\""},
        {"\u201Cstop right there\u201D", "\u201CStop right there.\u201D", "\u201CStop right there.\u201D"},
        {"\"stop right there\"", "\u201CStop right there.\u201D", "\u201CStop right there.\u201D"},
        // A quoted source is also a JSON string; the answer's quotation marks are its own.
        {"  \"yes\" ", "\"Yes.\"", "\"Yes.\""},
        // A source that opens with a label word keeps it, in any letter case.
        {"result: we won the match", "Result: We won the match.", "Result: We won the match."},
        {"Polished text: it shines", "polished text: It shines.", "polished text: It shines."},
        // A different label is the model's and goes; the source's own stays.
        {"Result: we won", "Transcript: Result: We won.", "Result: We won."},
        // An element the source is written in stays; another one goes.
        {"<b>bold move</b>", "<b>Bold move.</b>", "<b>Bold move.</b>"},
        {"<note>call Sam</note>", "<answer><note>Call Sam.</note></answer>", "<note>Call Sam.</note>"},
        {"```ls -la```", "```ls -la```", "```ls -la```"},
        // Marks at both ends that open one quotation and close another, as in the source.
        {"\"yes,\" he said, \"fine.\"", "\"Yes,\" he said, \"fine.\"", "\"Yes,\" he said, \"fine.\""},
        {"\u201Cyes,\u201D he said, \u201Cfine.\u201D", "\u201CYes,\u201D he said, \u201Cfine.\u201D",
         "\u201CYes,\u201D he said, \u201Cfine.\u201D"},
        // Without the wrapper in the source, it is removed.
        {"stop right there", "\"Stop right there.\"", "Stop right there."},
        {"he said hi to me", "\"He said \"hi\" to me.\"", "He said \"hi\" to me."},
        // Quotation marks around a wrapper go, so that the wrapper guard sees it.
        {"the new hire starts on the 1st of March",
         "\"{\"text\": \"The new hire starts on the 1st of March.\"}\"",
         "{\"text\": \"The new hire starts on the 1st of March.\"}"},
        {"\"stop right there\"", "\"<answer>Stop right there.</answer>\"", "<answer>Stop right there.</answer>"},
        {"we won", "Result: We won.", "We won."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Policy::cleanModelOutput(c.answer, c.source), c.cleaned) << c.source << " / " << c.answer;
}

// What the cleaning leaves is judged next; no wrapper the source lacks may reach the text.
TEST(TranscriptPolishPolicyCleaning, AWrapperInsideQuotationMarksIsRejectedAfterCleaning) {
    const struct {
        const char* source;
        const char* answer;
    } cases[] = {
        {"the new hire starts on the 1st of March", "\"{\"text\": \"The new hire starts on the 1st of March.\"}\""},
        {"\"the new hire starts on the 1st of March\"",
         "\"{\"text\": \"The new hire starts on the 1st of March.\"}\""},
        {"stop right there", "\u201C<answer>Stop right there.</answer>\u201D"},
    };
    for (const auto& c : cases) {
        const std::string cleaned = Policy::cleanModelOutput(c.answer, c.source);
        EXPECT_TRUE(Policy::containsStructuredWrapper(cleaned)) << cleaned;
        EXPECT_FALSE(Policy::conservativeProjection(cleaned, c.source)) << cleaned;
    }
}

// Reasoning blocks go in one scan, however many opening tags the answer holds.
TEST(TranscriptPolishPolicyCleaning, RemovesManyReasoningBlocks) {
    std::string blocks;
    std::string unclosed;
    for (int i = 0; i < 3000; ++i) {
        blocks += i % 2 ? "<THINK>step</Think>" : "<think>\n</think>";
        unclosed += "<think> ";
    }
    const struct {
        std::string answer;
        std::string cleaned;
    } cases[] = {
        {blocks + sentence, sentence},
        {std::string(sentence) + " " + blocks, sentence},
        // Without a closing tag there is no block: the answer stays as it is.
        {unclosed + sentence, unclosed + sentence},
        {"<think>a</think><think>b" + std::string(sentence), "<think>b" + std::string(sentence)},
        {"<think>a<think>b</think>" + std::string(sentence) + "</think>", std::string(sentence) + "</think>"},
    };
    for (const auto& c : cases) {
        const std::string expected(Unicode::trimmed(c.cleaned));
        EXPECT_EQ(Policy::cleanModelOutput(c.answer, sentence), expected) << c.answer.substr(0, 60);
    }
}

TEST(TranscriptPolishPolicyCleaning, UnwrapsOnlyStringsAndAnswerKeys) {
    const struct {
        const char* text;
        std::optional<std::string> transcript;
    } cases[] = {
        {"\"plain\"", "plain"},
        {"{\"response\": \"r\", \"text\": \"t\"}", "t"},  // key order decides, not text order
        {"{\"output\": null, \"result\": \"r\"}", "r"},
        {"{\"answer\": \"a\"}", std::nullopt},
        {"[\"a\"]", std::nullopt},
        {"42", std::nullopt},
        {"not json", std::nullopt},
        {"{\"text\": \"caf\\u00e9\"}", "caf\u00E9"},
        {"{\"text\": \"unterminated}", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(Policy::unwrapJSONContainer(c.text), c.transcript) << c.text;
}

}  // namespace
}  // namespace murmurline
