#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "Text/TextRange.h"

namespace murmurline {

// The user-perceived characters (extended grapheme clusters) of a UTF-8 text, indexed.
//
// Character i spans bytes offset(i) to offset(i + 1); offset(0) is 0 and offset(size()) is the
// text's length, so every offset this type hands out is a character boundary. The view keeps
// a reference to the text, which must outlive it. Ill-formed UTF-8 reads as U+FFFD, each
// ill-formed sequence its own character.
class Graphemes {
public:
    explicit Graphemes(std::string_view text);

    std::string_view text() const { return text_; }
    // Number of characters.
    std::size_t size() const { return boundaries_.size() - 1; }
    bool empty() const { return size() == 0; }
    std::string_view operator[](std::size_t index) const;
    // The byte offset where character `index` starts; `size()` gives the text's length.
    std::size_t offset(std::size_t index) const { return boundaries_[index]; }
    TextRange range(std::size_t index) const { return {boundaries_[index], boundaries_[index + 1]}; }
    // Bytes of characters `first` to `last` (exclusive).
    std::string_view slice(std::size_t first, std::size_t last) const;
    // The index of the character that starts at or contains byte `byteOffset`;
    // `size()` for the end of the text.
    std::size_t indexAt(std::size_t byteOffset) const;
    // Every boundary, from 0 to the text's length.
    const std::vector<std::size_t>& boundaries() const { return boundaries_; }

    static std::vector<std::size_t> boundariesOf(std::string_view text);
    static std::size_t count(std::string_view text);
    static bool isBoundary(std::string_view text, std::size_t byteOffset);

    // Character classes, taken from the character's first code point.
    static bool isLetter(std::string_view character);
    static bool isNumber(std::string_view character);
    static bool isLetterOrNumber(std::string_view character);
    static bool isWhitespace(std::string_view character);
    static bool isPunctuation(std::string_view character);
    static bool isSymbol(std::string_view character);
    static bool isLowercase(std::string_view character);
    static bool isUppercase(std::string_view character);

private:
    std::string_view text_;
    std::vector<std::size_t> boundaries_;
};

}  // namespace murmurline
