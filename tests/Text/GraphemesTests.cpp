#include <gtest/gtest.h>

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Text/GraphemeCursor.h"
#include "Text/Graphemes.h"

namespace murmurline {
namespace {

std::vector<std::string> charactersOf(std::string_view text) {
    const Graphemes characters(text);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < characters.size(); ++i) out.emplace_back(characters[i]);
    return out;
}

TEST(Graphemes, SplitsIntoUserPerceivedCharacters) {
    const struct {
        const char* name;
        std::string text;
        std::vector<std::string> characters;
    } cases[] = {
        {"ascii", "ab c", {"a", "b", " ", "c"}},
        {"crlf is one character", "a\r\nb", {"a", "\r\n", "b"}},
        {"combining acute stays with its base", "cafe\u0301!", {"c", "a", "f", "e\u0301", "!"}},
        {"several marks", "a\u0323\u0302b", {"a\u0323\u0302", "b"}},
        {"emoji zwj family", "\U0001F468\u200D\U0001F469\u200D\U0001F467 ok",
         {"\U0001F468\u200D\U0001F469\u200D\U0001F467", " ", "o", "k"}},
        {"flag pair", "\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7", {"\U0001F1E9\U0001F1EA", "\U0001F1EB\U0001F1F7"}},
        {"skin tone modifier", "\U0001F44D\U0001F3FD.", {"\U0001F44D\U0001F3FD", "."}},
        {"cjk", "\u4F60\u597D\u3002", {"\u4F60", "\u597D", "\u3002"}},
        {"hangul jamo compose", "\u1100\u1161\u11A8", {"\u1100\u1161\u11A8"}},
        {"empty", "", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(charactersOf(c.text), c.characters) << c.name;
}

TEST(Graphemes, IllFormedBytesAreCharactersOfTheirOwnAndBoundariesStayInside) {
    const std::string text = "a\xC3(b\xE2\x82z\xFF";
    const Graphemes characters(text);
    ASSERT_FALSE(characters.empty());
    EXPECT_EQ(characters.offset(0), 0u);
    EXPECT_EQ(characters.offset(characters.size()), text.size());
    for (std::size_t i = 0; i < characters.size(); ++i) EXPECT_LT(characters.offset(i), characters.offset(i + 1));
    EXPECT_EQ(characters[0], "a");
    EXPECT_EQ(characters[characters.size() - 1], "\xFF");
}

TEST(Graphemes, MapsByteOffsetsToCharacterIndices) {
    const std::string text = "e\u0301x";  // 3 bytes, then 1
    const Graphemes characters(text);
    ASSERT_EQ(characters.size(), 2u);
    EXPECT_EQ(characters.indexAt(0), 0u);
    EXPECT_EQ(characters.indexAt(2), 0u);  // inside the combining mark
    EXPECT_EQ(characters.indexAt(3), 1u);
    EXPECT_EQ(characters.indexAt(4), 2u);
    EXPECT_TRUE(Graphemes::isBoundary(text, 3));
    EXPECT_FALSE(Graphemes::isBoundary(text, 1));
    EXPECT_EQ(characters.slice(1, 2), "x");
}

TEST(Graphemes, ClassifiesByFirstCodePoint) {
    EXPECT_TRUE(Graphemes::isLetter("e\u0301"));
    EXPECT_TRUE(Graphemes::isLetter("\u4F60"));
    EXPECT_TRUE(Graphemes::isNumber("\u0663"));  // Arabic-Indic three
    EXPECT_TRUE(Graphemes::isWhitespace("\u00A0"));
    EXPECT_TRUE(Graphemes::isWhitespace("\r\n"));
    EXPECT_TRUE(Graphemes::isPunctuation("\u2026"));
    EXPECT_TRUE(Graphemes::isSymbol("\u20AC"));
    EXPECT_TRUE(Graphemes::isSymbol("\U0001F44D\U0001F3FD"));
    EXPECT_FALSE(Graphemes::isLetterOrNumber("\U0001F468\u200D\U0001F469"));
    EXPECT_TRUE(Graphemes::isUppercase("\u00C9"));
    EXPECT_TRUE(Graphemes::isLowercase("\u00DF"));
    EXPECT_FALSE(Graphemes::isLetter(""));
}

}  // namespace
}  // namespace murmurline

namespace murmurline {
namespace {

TEST(GraphemeCursor, StepsAgreeWithFullSegmentation) {
    const std::string texts[] = {
        "plain ascii\r\n",
        "cafe\u0301 \U0001F468\u200D\U0001F469\u200D\U0001F467 \U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7 \u4F60\u597D",
        "x\xC3(\xE2\x82z\xFF",
    };
    for (const auto& text : texts) {
        const auto boundaries = Graphemes::boundariesOf(text);
        GraphemeCursor cursor(text);
        for (std::size_t i = 0; i + 1 < boundaries.size(); ++i) {
            EXPECT_EQ(cursor.next(boundaries[i]), boundaries[i + 1]) << text << " @" << boundaries[i];
            EXPECT_EQ(cursor.previous(boundaries[i + 1]), boundaries[i]) << text << " @" << boundaries[i + 1];
        }
        EXPECT_EQ(cursor.advance(0, boundaries.size() + 5), text.size());
        EXPECT_EQ(cursor.retreat(text.size(), boundaries.size() + 5), 0u);
        EXPECT_EQ(cursor.advance(0, 2), boundaries[2]);
    }
}

// ICU's own segmentation of the whole text, the reference.
std::vector<std::size_t> icuBoundaries(const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> breaker(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    breaker->setText(utext, status);
    std::vector<std::size_t> boundaries;
    for (int32_t p = breaker->first(); p != icu::BreakIterator::DONE; p = breaker->next())
        boundaries.push_back(static_cast<std::size_t>(p));
    breaker.reset();
    utext_close(utext);
    return boundaries;
}

// The boundaries skip ICU between ASCII characters; composing texts from pieces that join
// with their neighbours in every way checks them against ICU stepping through the same text.
TEST(Graphemes, BoundariesAgreeWithIcuOnMixedText) {
    const std::string pieces[] = {
        "a", " ", ".", "\r", "\n", "\r\n", "\u0301", "\u0308", "\u00E9", "\u4F60", "\u200D", "\U0001F468",
        "\U0001F3FD", "\U0001F1E9", "\U0001F1EA", "\u0600", "\u1100", "\u1161", "\u11A8", "\uAC00", "\u0903",
        "\u0915", "\u094D", "\xFF", "\xC3", "\u2028", "\u0085", "\u00A0",
    };
    const std::size_t count = sizeof pieces / sizeof *pieces;
    std::uint32_t state = 12345;
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        const std::size_t length = 1 + round % 9;
        for (std::size_t i = 0; i < length; ++i) {
            state = state * 1664525u + 1013904223u;
            text += pieces[(state >> 8) % count];
        }
        const std::vector<std::size_t> expected = icuBoundaries(text);
        GraphemeCursor cursor(text);
        EXPECT_EQ(Graphemes::boundariesOf(text), expected) << ::testing::PrintToString(text);
        for (std::size_t i = 0; i + 1 < expected.size(); ++i) {
            EXPECT_EQ(cursor.next(expected[i]), expected[i + 1]) << ::testing::PrintToString(text);
            EXPECT_EQ(cursor.previous(expected[i + 1]), expected[i]) << ::testing::PrintToString(text);
        }
    }
}

}  // namespace
}  // namespace murmurline
