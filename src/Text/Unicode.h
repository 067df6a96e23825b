#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Code-point properties, case mapping and normalization for UTF-8 text, on ICU.
//
// Every function accepts ill-formed UTF-8: each maximal ill-formed subsequence reads as
// one U+FFFD REPLACEMENT CHARACTER, so nothing here throws or reads past the text.
namespace murmurline::Unicode {

inline constexpr char32_t replacementCharacter = U'\uFFFD';

// Decodes the code point that starts at `offset` and moves `offset` past it. An ill-formed
// sequence yields `replacementCharacter` and moves past its maximal subpart. `offset` must be
// less than `text.size()`.
char32_t decode(std::string_view text, std::size_t& offset);

// The first code point of `text`, or 0 for an empty text.
char32_t firstCodePoint(std::string_view text);

// Appends the UTF-8 form of `codePoint` (U+FFFD for a surrogate or an out-of-range value).
void append(std::string& out, char32_t codePoint);

bool isValidUtf8(std::string_view text);

// The text with every ill-formed sequence replaced by U+FFFD.
std::string sanitized(std::string_view text);

// General-category classes (L*, M*, N*, P*, S*).
bool isLetter(char32_t codePoint);
bool isMark(char32_t codePoint);
bool isNumber(char32_t codePoint);
bool isPunctuation(char32_t codePoint);
bool isSymbol(char32_t codePoint);
// Letters, marks and numbers: what counts as alphanumeric.
bool isAlphanumeric(char32_t codePoint);
bool isLetterOrNumber(char32_t codePoint);
// The White_Space property: spaces, tabs and every kind of line break.
bool isWhitespace(char32_t codePoint);
// The Lowercase and Uppercase properties.
bool isLowercase(char32_t codePoint);
bool isUppercase(char32_t codePoint);

// Full case mappings in the root locale (no Turkish dotless i, ß lowers to itself and
// uppers to SS).
std::string lowercased(std::string_view text);
std::string uppercased(std::string_view text);

// Canonical composition (NFC).
std::string nfc(std::string_view text);

// The text without leading and trailing white space and line breaks. Cuts only between
// user-perceived characters: a character counts as white space when its first code point
// does.
std::string_view trimmed(std::string_view text);

// True when any code point of the text is a letter, a mark or a number.
bool containsAlphanumeric(std::string_view text);

}  // namespace murmurline::Unicode
