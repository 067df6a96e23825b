#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Text/Graphemes.h"
#include "Text/Unicode.h"
#include "Transcription/TranscriptPolishPolicy.h"

namespace murmurline {
namespace {

using Policy = TranscriptPolishPolicy;

std::vector<std::string_view> charactersOf(std::string_view text) {
    const Graphemes characters(text);
    std::vector<std::string_view> result;
    for (std::size_t index = 0; index < characters.size(); ++index) result.push_back(characters[index]);
    return result;
}

std::string withoutWhitespace(std::string_view text) {
    const Graphemes characters(text);
    std::string result;
    for (std::size_t index = 0; index < characters.size(); ++index)
        if (!Graphemes::isWhitespace(characters[index])) result.append(characters[index]);
    return result;
}

std::string repeated(std::string_view piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text.append(piece);
    return text;
}

// Every chunk is within the limit, trimmed and not empty, and the chunks hold every
// non-white-space character of the text in order.
void expectChunkInvariants(std::string_view text, const std::vector<std::string>& chunks, std::size_t limit) {
    std::string joined;
    for (const auto& chunk : chunks) {
        EXPECT_FALSE(chunk.empty());
        EXPECT_LE(Graphemes::count(chunk), limit) << chunk;
        EXPECT_EQ(Unicode::trimmed(chunk), chunk);
        EXPECT_TRUE(Unicode::isValidUtf8(chunk));
        joined += chunk;
    }
    EXPECT_EQ(withoutWhitespace(joined), withoutWhitespace(text));
}

TEST(TranscriptPolishPolicyChunks, EmptyShortAndExactTexts) {
    EXPECT_TRUE(Policy::chunks("", 2400).empty());
    EXPECT_TRUE(Policy::chunks(" \n\t \r\n", 2400).empty());
    EXPECT_EQ(Policy::chunks("  Hello there.  ", 2400), std::vector<std::string>{"Hello there."});

    const std::string exact = "  " + repeated("a", 2400) + "\n";
    const auto chunks = Policy::chunks(exact, 2400);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0], repeated("a", 2400));
    EXPECT_EQ(Policy::chunks(repeated("a", 2401), 2400).size(), 2u);
}

TEST(TranscriptPolishPolicyChunks, PrefersTheBlankLineOverALaterSentenceEnd) {
    // A blank line at character 1000 and a sentence end at 2300, both inside the first window.
    std::string first = repeated("word ", 199) + "word";  // 999 characters
    std::string text = first + "\n\n";
    text += repeated("more ", 259) + "text.";               // ends at character 2300
    text += " " + repeated("tail ", 39) + "end";             // 2500 characters in all
    ASSERT_EQ(Graphemes::count(text), 2500u);
    const auto chunks = Policy::chunks(text, 2400);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0], first);
    expectChunkInvariants(text, chunks, 2400);
}

TEST(TranscriptPolishPolicyChunks, FallsBackToTheLastSpaceAndThenToAHardCut) {
    const std::string words = repeated("abcd ", 600);  // no punctuation at all
    const auto spaced = Policy::chunks(words, 2400);
    ASSERT_EQ(spaced.size(), 2u);
    EXPECT_EQ(spaced[0], Unicode::trimmed(repeated("abcd ", 480)));
    expectChunkInvariants(words, spaced, 2400);

    const std::string solid = repeated("x", 5000);
    const auto cut = Policy::chunks(solid, 2400);
    ASSERT_EQ(cut.size(), 3u);
    EXPECT_EQ(Graphemes::count(cut[0]), 2400u);
    EXPECT_EQ(Graphemes::count(cut[1]), 2400u);
    EXPECT_EQ(Graphemes::count(cut[2]), 200u);
}

TEST(TranscriptPolishPolicyChunks, CutsAfterClosingQuotesAndNeverInsideANumber) {
    const struct {
        const char* text;
        std::size_t limit;
        std::vector<std::string> chunks;
    } cases[] = {
        {"He said \"stop.\" Then we left", 20, {"He said \"stop.\"", "Then we left"}},
        {"It was (really!) over now", 20, {"It was (really!)", "over now"}},
        // The period of 3.14 is followed by a digit, so the cut falls at the comma.
        {"Pi is 3.14, roughly speaking", 20, {"Pi is 3.14,", "roughly speaking"}},
        {"First part; second part here", 20, {"First part;", "second part here"}},
        {"One, two. Three, four five", 20, {"One, two.", "Three, four five"}},
        // A mark at the window's end is no cut when the word goes on past the window.
        {"It is now about 3.14 in all", 18, {"It is now about", "3.14 in all"}},
        {"We met in the U.S.A. today", 18, {"We met in the", "U.S.A. today"}},
        {"First, second half", 6, {"First,", "second", "half"}},
        // Full-width punctuation ends a word even without a space after it.
        {"\u4ECA\u5929\u5F88\u597D\uFF0C\u6211\u4EEC\u53BB\u516C\u56ED \u73A9", 8,
         {"\u4ECA\u5929\u5F88\u597D\uFF0C", "\u6211\u4EEC\u53BB\u516C\u56ED \u73A9"}},
        {"\u4ECA\u5929\u5F88\u597D\u3002\u6211\u4EEC\u53BB\u516C\u56ED", 7,
         {"\u4ECA\u5929\u5F88\u597D\u3002", "\u6211\u4EEC\u53BB\u516C\u56ED"}},
        {"ab cd\uFF1B\u6211\u4EEC\u53BB\u516C\u56ED", 8, {"ab cd\uFF1B", "\u6211\u4EEC\u53BB\u516C\u56ED"}},
    };
    for (const auto& c : cases) {
        const auto chunks = Policy::chunks(c.text, c.limit);
        EXPECT_EQ(chunks, c.chunks) << c.text;
        expectChunkInvariants(c.text, chunks, c.limit);
    }
}

TEST(TranscriptPolishPolicyChunks, CountsAndCutsWholeCharacters) {
    // Each of these is one user-perceived character of several code points.
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
    const std::string flag = "\U0001F1EB\U0001F1F7";
    const std::string accented = "e\u0301";

    for (const std::string& character : {family, flag, accented}) {
        const std::string text = repeated(character, 23);
        const auto chunks = Policy::chunks(text, 7);
        ASSERT_EQ(chunks.size(), 4u);
        EXPECT_EQ(chunks[0], repeated(character, 7));
        EXPECT_EQ(chunks[3], repeated(character, 2));
        expectChunkInvariants(text, chunks, 7);
    }

    // A carriage return and line feed is one character, and two of them make a blank line.
    const std::string crlf = "One two three\r\n\r\nfour five six seven";
    EXPECT_EQ(Policy::chunks(crlf, 20), (std::vector<std::string>{"One two three", "four five six seven"}));

    // An accent on the terminator makes it another character, which is no sentence end.
    const std::string marked = "Alpha.\u0301 beta gamma, delta";
    EXPECT_EQ(Policy::chunks(marked, 20), (std::vector<std::string>{"Alpha.\u0301 beta gamma,", "delta"}));
}

TEST(TranscriptPolishPolicyChunks, KeepsEveryCharacterOfALongMixedText) {
    std::string text;
    for (int i = 0; i < 60; ++i) {
        text += "Sentence number " + std::to_string(i) + " is here, with a clause; and more";
        text += (i % 7 == 0) ? "\n\n" : (i % 3 == 0 ? "! " : ". ");
        text += "caf\u00E9 na\u0308ive \U0001F44D ";
    }
    for (std::size_t limit : {2400u, 600u, 220u, 37u}) expectChunkInvariants(text, Policy::chunks(text, limit), limit);
}

TEST(TranscriptPolishPolicyBoundaries, ParagraphBoundaries) {
    const struct {
        const char* text;
        std::optional<std::size_t> boundary;
    } cases[] = {
        {"", std::nullopt},
        {"\n", std::nullopt},
        {"ab\n\ncd", 4},
        {"ab\n \t\ncd", 6},          // spaces between the line breaks
        {"ab\n\n   cd", 7},          // white space after the break belongs to it
        {"ab\n\n  ", 6},             // only white space follows: the end of the window
        {"a\n\nb\n\nc", 6},          // the last one
        {"ab\n cd\nef", std::nullopt},
        {"ab\u2029\u2028cd", 4},     // paragraph and line separators are line breaks
        {"ab\r\n\r\ncd", 4},         // two characters, each a carriage return and line feed
    };
    for (const auto& c : cases) EXPECT_EQ(Policy::lastParagraphBoundary(charactersOf(c.text)), c.boundary) << c.text;
}

TEST(TranscriptPolishPolicyBoundaries, PunctuationBoundaries) {
    const struct {
        const char* text;
        std::optional<std::size_t> boundary;
    } cases[] = {
        {"No end here", std::nullopt},
        {"One. Two", 4},
        {"One. Two!", 9},               // the window's last character
        {"Is it?\" Yes", 7},            // after the closing quotation mark
        {"Done.\u201D) Next", 7},       // after several closing characters
        {"3.14 is pi", std::nullopt},   // no white space after the point
        {"Wait\u2026 then\u3002 end", 11},
        {"Hm.\" x", 4},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Policy::lastPunctuationBoundary(charactersOf(c.text), Policy::strongTerminators), c.boundary)
            << c.text;
}

TEST(TranscriptPolishPolicyBoundaries, SplitPreferenceOrder) {
    const struct {
        const char* text;
        std::optional<std::size_t> offset;
    } cases[] = {
        {"a, b; c. d\n\ne, f", 12},  // blank line first
        {"a. b; c, d", 2},           // then the last sentence end
        {"a; b: c, d", 5},           // then the last clause mark
        {"a, b, c d", 5},            // then the last comma
        {"a b c", std::nullopt},     // none: the caller cuts at white space
        {"a\uFF0C b", 2},            // full-width comma
    };
    for (const auto& c : cases) EXPECT_EQ(Policy::preferredSplitOffset(charactersOf(c.text)), c.offset) << c.text;
}

TEST(TranscriptPolishPolicyWords, SplitsOnEverythingButLettersAndNumbers) {
    const struct {
        const char* text;
        std::vector<std::string> words;
    } cases[] = {
        {"", {}},
        {"Don't stop", {"don", "t", "stop"}},
        {"well-known fact", {"well", "known", "fact"}},
        {"Route66 and R2D2", {"route66", "and", "r2d2"}},
        {"\u00C9COLE \u00DCber", {"\u00E9cole", "\u00FCber"}},
        {"  ...!?  ", {}},
        {"na\u0308ive", {"na\u0308ive"}},  // a combining mark stays inside its word
    };
    for (const auto& c : cases) EXPECT_EQ(Policy::words(c.text), c.words) << c.text;
}

TEST(TranscriptPolishPolicyWords, TokensKeepTheTextAsWrittenWithTheirPositions) {
    const std::string text = "Hi, \u00C9mile's";
    const auto tokens = Policy::wordTokens(text);
    ASSERT_EQ(tokens.size(), 3u);
    EXPECT_EQ(tokens[0], (Policy::WordToken{"hi", "Hi", {0, 2}}));
    EXPECT_EQ(tokens[1].original, "\u00C9mile");
    EXPECT_EQ(tokens[1].normalized, "\u00E9mile");
    EXPECT_EQ(tokens[1].range.of(text), "\u00C9mile");
    EXPECT_EQ(tokens[2].range.of(text), "s");
}

TEST(TranscriptPolishPolicyWords, OutputTokenBudgetFollowsTheWhitespaceWords) {
    const struct {
        std::size_t words;
        std::size_t budget;
    } cases[] = {{0, 512}, {42, 512}, {43, 513}, {44, 516}, {472, 1800}, {500, 1800}};
    for (const auto& c : cases) {
        const std::string source = repeated("w\u00F6rd, ", c.words);
        EXPECT_EQ(Policy::whitespaceWordCount(source), c.words);
        EXPECT_EQ(Policy::maximumOutputTokens(source), c.budget) << c.words;
    }
    EXPECT_EQ(Policy::whitespaceWordCount("  a\tb\n\nc-d  "), 3u);
}

}  // namespace
}  // namespace murmurline
