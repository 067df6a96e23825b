#include "Text/Graphemes.h"

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "Text/Unicode.h"

namespace murmurline {
namespace {

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The break iterator's rules are data-driven and costly to build, so each thread keeps one.
icu::BreakIterator* characterBreaker() {
    thread_local const std::unique_ptr<icu::BreakIterator> breaker = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> created(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        return U_SUCCESS(status) ? std::move(created) : nullptr;
    }();
    return breaker.get();
}

std::vector<std::size_t> asciiBoundaries(std::string_view text) {
    // Printable ASCII breaks after every byte except between CR and LF, which form one
    // character.
    std::vector<std::size_t> boundaries;
    boundaries.reserve(text.size() + 1);
    boundaries.push_back(0);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        boundaries.push_back(i + 1);
    }
    return boundaries;
}

std::vector<std::size_t> codePointBoundaries(std::string_view text) {
    std::vector<std::size_t> boundaries{0};
    std::size_t offset = 0;
    while (offset < text.size()) {
        Unicode::decode(text, offset);
        boundaries.push_back(offset);
    }
    return boundaries;
}

}  // namespace

Graphemes::Graphemes(std::string_view text) : text_(text), boundaries_(boundariesOf(text)) {}

std::string_view Graphemes::operator[](std::size_t index) const {
    return text_.substr(boundaries_[index], boundaries_[index + 1] - boundaries_[index]);
}

std::string_view Graphemes::slice(std::size_t first, std::size_t last) const {
    if (first >= last) return text_.substr(boundaries_[std::min(first, size())], 0);
    return text_.substr(boundaries_[first], boundaries_[last] - boundaries_[first]);
}

std::size_t Graphemes::indexAt(std::size_t byteOffset) const {
    if (byteOffset >= text_.size()) return size();
    const auto after = std::upper_bound(boundaries_.begin(), boundaries_.end(), byteOffset);
    return static_cast<std::size_t>(after - boundaries_.begin()) - 1;
}

std::vector<std::size_t> Graphemes::boundariesOf(std::string_view text) {
    if (text.empty()) return {0};
    if (isAscii(text)) return asciiBoundaries(text);
    icu::BreakIterator* breaker = characterBreaker();
    if (breaker == nullptr || text.size() > static_cast<std::size_t>(INT32_MAX)) return codePointBoundaries(text);

    UErrorCode status = U_ZERO_ERROR;
    UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    if (U_FAILURE(status)) return codePointBoundaries(text);
    breaker->setText(utext, status);
    if (U_FAILURE(status)) {
        utext_close(utext);
        return codePointBoundaries(text);
    }
    std::vector<std::size_t> boundaries;
    boundaries.reserve(text.size() / 2 + 2);
    for (int32_t position = breaker->first(); position != icu::BreakIterator::DONE; position = breaker->next())
        boundaries.push_back(static_cast<std::size_t>(position));
    // Detach the thread's iterator from the text before the text goes away.
    breaker->setText(icu::UnicodeString());
    utext_close(utext);
    if (boundaries.empty() || boundaries.front() != 0) boundaries.insert(boundaries.begin(), 0);
    if (boundaries.back() != text.size()) boundaries.push_back(text.size());
    return boundaries;
}

std::size_t Graphemes::count(std::string_view text) { return boundariesOf(text).size() - 1; }

bool Graphemes::isBoundary(std::string_view text, std::size_t byteOffset) {
    if (byteOffset == 0 || byteOffset == text.size()) return true;
    if (byteOffset > text.size()) return false;
    const auto boundaries = boundariesOf(text);
    return std::binary_search(boundaries.begin(), boundaries.end(), byteOffset);
}

bool Graphemes::isLetter(std::string_view character) { return Unicode::isLetter(Unicode::firstCodePoint(character)); }
bool Graphemes::isNumber(std::string_view character) { return Unicode::isNumber(Unicode::firstCodePoint(character)); }
bool Graphemes::isLetterOrNumber(std::string_view character) {
    return !character.empty() && Unicode::isLetterOrNumber(Unicode::firstCodePoint(character));
}
bool Graphemes::isWhitespace(std::string_view character) {
    return !character.empty() && Unicode::isWhitespace(Unicode::firstCodePoint(character));
}
bool Graphemes::isPunctuation(std::string_view character) {
    return !character.empty() && Unicode::isPunctuation(Unicode::firstCodePoint(character));
}
bool Graphemes::isSymbol(std::string_view character) {
    return !character.empty() && Unicode::isSymbol(Unicode::firstCodePoint(character));
}
bool Graphemes::isLowercase(std::string_view character) {
    return !character.empty() && Unicode::isLowercase(Unicode::firstCodePoint(character));
}
bool Graphemes::isUppercase(std::string_view character) {
    return !character.empty() && Unicode::isUppercase(Unicode::firstCodePoint(character));
}

}  // namespace murmurline
