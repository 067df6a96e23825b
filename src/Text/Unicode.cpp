#include "Text/Unicode.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "Text/GraphemeCursor.h"
#include "Text/Graphemes.h"

namespace murmurline::Unicode {
namespace {

std::int32_t clampedLength(std::string_view text) {
    // ICU takes 32-bit lengths; a transcript never comes near, so larger texts are cut off
    // rather than wrapped around.
    return text.size() > static_cast<std::size_t>(INT32_MAX) ? INT32_MAX
                                                              : static_cast<std::int32_t>(text.size());
}

std::uint32_t categoryMask(char32_t codePoint) {
    return U_MASK(u_charType(static_cast<UChar32>(codePoint)));
}

struct CaseMapDeleter {
    void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

const UCaseMap* rootCaseMap() {
    static const std::unique_ptr<UCaseMap, CaseMapDeleter> map = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<UCaseMap, CaseMapDeleter> created(ucasemap_open("", U_FOLD_CASE_DEFAULT, &status));
        return U_SUCCESS(status) ? std::move(created) : nullptr;
    }();
    return map.get();
}

using CaseFunction = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

std::string mapCase(std::string_view text, CaseFunction function) {
    if (text.empty()) return {};
    const std::string input = sanitized(text);
    const UCaseMap* map = rootCaseMap();
    if (map == nullptr) return input;
    std::string out(input.size() + input.size() / 2 + 4, '\0');
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = function(map, out.data(), static_cast<int32_t>(out.size()), input.data(),
                              clampedLength(input), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        out.assign(static_cast<std::size_t>(length), '\0');
        status = U_ZERO_ERROR;
        length = function(map, out.data(), static_cast<int32_t>(out.size()), input.data(),
                          clampedLength(input), &status);
    }
    if (U_FAILURE(status)) return input;
    out.resize(static_cast<std::size_t>(length));
    return out;
}

}  // namespace

char32_t decode(std::string_view text, std::size_t& offset) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::int32_t length = clampedLength(text);
    auto index = static_cast<std::int32_t>(offset);
    UChar32 codePoint = 0;
    U8_NEXT(bytes, index, length, codePoint);
    offset = static_cast<std::size_t>(index);
    return codePoint < 0 ? replacementCharacter : static_cast<char32_t>(codePoint);
}

char32_t firstCodePoint(std::string_view text) {
    if (text.empty()) return 0;
    std::size_t offset = 0;
    return decode(text, offset);
}

void append(std::string& out, char32_t codePoint) {
    if (codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) codePoint = replacementCharacter;
    if (codePoint < 0x80) {
        out.push_back(static_cast<char>(codePoint));
    } else if (codePoint < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else if (codePoint < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    }
}

bool isValidUtf8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::int32_t length = clampedLength(text);
    std::int32_t index = 0;
    while (index < length) {
        UChar32 codePoint = 0;
        U8_NEXT(bytes, index, length, codePoint);
        if (codePoint < 0) return false;
    }
    return true;
}

std::string sanitized(std::string_view text) {
    if (isValidUtf8(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    std::size_t offset = 0;
    while (offset < text.size()) {
        const std::size_t start = offset;
        const char32_t codePoint = decode(text, offset);
        if (codePoint == replacementCharacter && text.substr(start, offset - start) != "\xEF\xBF\xBD")
            append(out, replacementCharacter);
        else
            out.append(text.substr(start, offset - start));
    }
    return out;
}

bool isLetter(char32_t codePoint) { return (categoryMask(codePoint) & U_GC_L_MASK) != 0; }
bool isMark(char32_t codePoint) { return (categoryMask(codePoint) & U_GC_M_MASK) != 0; }
bool isNumber(char32_t codePoint) { return (categoryMask(codePoint) & U_GC_N_MASK) != 0; }
bool isPunctuation(char32_t codePoint) { return (categoryMask(codePoint) & U_GC_P_MASK) != 0; }
bool isSymbol(char32_t codePoint) { return (categoryMask(codePoint) & U_GC_S_MASK) != 0; }
bool isAlphanumeric(char32_t codePoint) {
    return (categoryMask(codePoint) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}
bool isLetterOrNumber(char32_t codePoint) {
    return (categoryMask(codePoint) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}
bool isWhitespace(char32_t codePoint) { return u_isUWhiteSpace(static_cast<UChar32>(codePoint)) != 0; }
bool isLowercase(char32_t codePoint) { return u_isULowercase(static_cast<UChar32>(codePoint)) != 0; }
bool isUppercase(char32_t codePoint) { return u_isUUppercase(static_cast<UChar32>(codePoint)) != 0; }

std::string lowercased(std::string_view text) {
    // ASCII lowers byte by byte in every locale, root included.
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    return mapCase(text, &ucasemap_utf8ToLower);
}
std::string uppercased(std::string_view text) { return mapCase(text, &ucasemap_utf8ToUpper); }

std::string nfc(std::string_view text) {
    const std::string input = sanitized(text);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || normalizer == nullptr) return input;
    if (normalizer->isNormalizedUTF8(input, status) && U_SUCCESS(status)) return input;
    status = U_ZERO_ERROR;
    std::string out;
    icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(input.size()));
    normalizer->normalizeUTF8(0, input, sink, nullptr, status);
    return U_SUCCESS(status) ? out : input;
}

std::string_view trimmed(std::string_view text) {
    if (text.empty()) return text;
    const auto isSpace = [](unsigned char byte) { return byte == ' ' || (byte >= '\t' && byte <= '\r'); };
    const auto isPlainAscii = [](unsigned char byte) { return byte < 0x80; };
    // Most transcripts start and end in ASCII; the cursor is only needed next to other text.
    std::size_t first = 0;
    std::size_t last = text.size();
    while (first < last && isSpace(static_cast<unsigned char>(text[first])) &&
           (first + 1 == last || isPlainAscii(static_cast<unsigned char>(text[first + 1]))))
        ++first;
    while (last > first && isSpace(static_cast<unsigned char>(text[last - 1]))) --last;
    if (first == last) return text.substr(first, 0);
    if (isPlainAscii(static_cast<unsigned char>(text[first])) &&
        isPlainAscii(static_cast<unsigned char>(text[last - 1])) && !isSpace(static_cast<unsigned char>(text[first])))
        return text.substr(first, last - first);

    GraphemeCursor cursor(text);
    while (first < last) {
        const std::size_t after = cursor.next(first);
        if (!Graphemes::isWhitespace(text.substr(first, after - first))) break;
        first = after;
    }
    while (last > first) {
        const std::size_t before = cursor.previous(last);
        if (!Graphemes::isWhitespace(text.substr(before, last - before))) break;
        last = before;
    }
    return text.substr(first, last - first);
}

bool containsAlphanumeric(std::string_view text) {
    std::size_t offset = 0;
    while (offset < text.size()) {
        if (isAlphanumeric(decode(text, offset))) return true;
    }
    return false;
}

}  // namespace murmurline::Unicode
