#include <gtest/gtest.h>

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

}  // namespace
}  // namespace murmurline
