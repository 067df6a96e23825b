#include <gtest/gtest.h>

#include "Text/Unicode.h"

namespace murmurline {
namespace {

TEST(Unicode, LowercasesInTheRootLocale) {
    const struct { const char* in; const char* out; } cases[] = {
        {"Hello WORLD", "hello world"},
        {"\u00C9T\u00C9", "\u00E9t\u00E9"},
        {"I\u0130", "i\u0069\u0307"},       // no Turkish tailoring: İ keeps its dot as a mark
        {"\u03A3\u039F\u03A3", "\u03C3\u03BF\u03C2"},  // final sigma
        {"Stra\u00DFe", "stra\u00DFe"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(Unicode::lowercased(c.in), c.out) << c.in;
    EXPECT_EQ(Unicode::uppercased("stra\u00DFe"), "STRASSE");
}

TEST(Unicode, ComposesToNfc) {
    EXPECT_EQ(Unicode::nfc("cafe\u0301"), "caf\u00E9");
    EXPECT_EQ(Unicode::nfc("caf\u00E9"), "caf\u00E9");
    EXPECT_EQ(Unicode::nfc("\u1100\u1161"), "\uAC00");
    EXPECT_EQ(Unicode::nfc("a\xFF"), "a\uFFFD");
}

TEST(Unicode, TrimsWhitespaceAndLineBreaksAtCharacterBoundaries) {
    const struct { const char* in; const char* out; } cases[] = {
        {"  hi  ", "hi"},
        {"\n\t\u00A0hi\u3000\r\n", "hi"},
        {"\u2028x\u2029", "x"},
        {" e\u0301 ", "e\u0301"},
        {" \u0301x ", "x"},                // a mark on a space makes a white-space character
        {"x\u00A0", "x"},
        {"\u00E9 \u00E9", "\u00E9 \u00E9"},
        {"   ", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(Unicode::trimmed(c.in), c.out) << c.in;
}

TEST(Unicode, ClassifiesCodePointsByGeneralCategory) {
    EXPECT_TRUE(Unicode::isLetter(U'\u00E9'));
    EXPECT_TRUE(Unicode::isMark(U'\u0301'));
    EXPECT_FALSE(Unicode::isLetter(U'\u0301'));
    EXPECT_TRUE(Unicode::isNumber(U'\u2164'));  // Roman numeral five, Nl
    EXPECT_TRUE(Unicode::isPunctuation(U'\u201C'));
    EXPECT_TRUE(Unicode::isSymbol(U'\u20AC'));
    EXPECT_TRUE(Unicode::isWhitespace(U'\u0085'));
    EXPECT_FALSE(Unicode::isWhitespace(U'\u200B'));  // zero width space is not White_Space
    EXPECT_TRUE(Unicode::containsAlphanumeric("... \u0301"));
    EXPECT_FALSE(Unicode::containsAlphanumeric(" .,!? \U0001F600"));
}

TEST(Unicode, ReadsIllFormedUtf8AsReplacementCharacters) {
    EXPECT_TRUE(Unicode::isValidUtf8("caf\u00E9 \U0001F600"));
    const struct { std::string in; std::string out; } cases[] = {
        {"a\xFF" "b", "a\uFFFD" "b"},
        {"\xC3", "\uFFFD"},                          // truncated two-byte sequence
        {"\xE2\x82" "x", "\uFFFDx"},                 // truncated three-byte sequence is one maximal subpart
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},      // encoded surrogate
        {"\xC0\xAF", "\uFFFD\uFFFD"},                // overlong slash
        {"ok\uFFFD", "ok\uFFFD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Unicode::isValidUtf8(c.in), c.in == c.out) << c.in;
        EXPECT_EQ(Unicode::sanitized(c.in), c.out) << c.in;
    }
    EXPECT_EQ(Unicode::lowercased("A\xFF" "B"), "a\uFFFD" "b");
}

TEST(Unicode, DecodesAndEncodesCodePoints) {
    const std::string text = "a\u00E9\u4F60\U0001F600";
    std::size_t offset = 0;
    std::u32string decoded;
    while (offset < text.size()) decoded.push_back(Unicode::decode(text, offset));
    EXPECT_EQ(decoded, U"a\u00E9\u4F60\U0001F600");
    std::string encoded;
    for (char32_t c : decoded) Unicode::append(encoded, c);
    EXPECT_EQ(encoded, text);
}

}  // namespace
}  // namespace murmurline
