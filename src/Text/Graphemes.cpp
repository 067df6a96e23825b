#include "Text/Graphemes.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "Text/Unicode.h"

namespace murmurline {
namespace {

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

std::vector<std::size_t> codePointBoundaries(std::string_view text) {
    std::vector<std::size_t> boundaries{0};
    std::size_t offset = 0;
    while (offset < text.size()) {
        Unicode::decode(text, offset);
        boundaries.push_back(offset);
    }
    return boundaries;
}

constexpr bool isAsciiByte(char byte) { return static_cast<unsigned char>(byte) < 0x80; }

// Appends ICU's boundaries of text[from, to) that lie after the last boundary known and
// no further than `limit`.
void appendIcuBoundaries(std::string_view text, std::size_t from, std::size_t to, std::size_t limit,
                         std::vector<std::size_t>& boundaries) {
    icu::BreakIterator* breaker = characterBreaker();
    UErrorCode status = U_ZERO_ERROR;
    UText* utext = breaker == nullptr ? nullptr
                                      : utext_openUTF8(nullptr, text.data() + from, static_cast<int64_t>(to - from), &status);
    if (breaker != nullptr && U_SUCCESS(status)) breaker->setText(utext, status);
    if (breaker == nullptr || U_FAILURE(status)) {
        for (std::size_t offset = from; offset < to;) {
            Unicode::decode(text, offset);
            if (offset <= limit && offset > boundaries.back()) boundaries.push_back(offset);
        }
    } else {
        // The stretch's own start is no boundary of ICU's to give: whether one stands there
        // depends on what comes before `from`, which the caller has decided.
        breaker->first();
        for (int32_t position = breaker->next(); position != icu::BreakIterator::DONE; position = breaker->next()) {
            const std::size_t offset = from + static_cast<std::size_t>(position);
            if (offset > limit) break;
            if (offset > boundaries.back()) boundaries.push_back(offset);
        }
        // Detach the thread's iterator from the text before the text goes away.
        breaker->setText(icu::UnicodeString());
    }
    if (utext != nullptr) utext_close(utext);
}

// Whether every code point of the stretch is its own character whatever surrounds it: none
// of them extends, joins or is joined by a neighbour.
bool breaksAroundEveryCodePoint(std::string_view stretch) {
    for (std::size_t offset = 0; offset < stretch.size();) {
        const char32_t codePoint = Unicode::decode(stretch, offset);
        if (u_getIntPropertyValue(static_cast<UChar32>(codePoint), UCHAR_GRAPHEME_CLUSTER_BREAK) != U_GCB_OTHER)
            return false;
    }
    return true;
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
    // Two ASCII characters always have a boundary between them, except CR LF; so ICU only
    // needs to see each stretch of other text, with the ASCII character on either side of
    // it, which a mark may attach to or a prepended character may join.
    const std::size_t n = text.size();
    std::vector<std::size_t> boundaries{0};
    if (n > static_cast<std::size_t>(INT32_MAX)) return codePointBoundaries(text);
    boundaries.reserve(n + 1);
    std::size_t i = 0;
    while (i < n) {
        if (isAsciiByte(text[i])) {
            if (text[i] == '\r' && i + 1 < n && text[i + 1] == '\n') {
                ++i;
                continue;
            }
            ++i;
            if (i == n || isAsciiByte(text[i])) boundaries.push_back(i);
            continue;
        }
        const std::size_t start = i;
        std::size_t end = i;
        while (end < n && !isAsciiByte(text[end])) ++end;
        if (breaksAroundEveryCodePoint(text.substr(start, end - start))) {
            if (start > boundaries.back()) boundaries.push_back(start);
            for (std::size_t offset = start; offset < end;) {
                Unicode::decode(text, offset);
                boundaries.push_back(offset);
            }
        } else {
            const std::size_t from = start > 0 ? start - 1 : start;
            const std::size_t to = end < n ? end + 1 : end;
            appendIcuBoundaries(text, from, to, end, boundaries);
        }
        i = end;
    }
    if (boundaries.back() != n) boundaries.push_back(n);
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
