#include "Transcription/TranscriptPolishPolicy.h"

#include <algorithm>

#include "Text/Graphemes.h"
#include "Text/Unicode.h"
#include "Text/WordRuns.h"

namespace murmurline {

bool TranscriptPolishPolicy::isOneOf(std::string_view character, std::span<const std::string_view> set) {
    return std::find(set.begin(), set.end(), character) != set.end();
}

bool TranscriptPolishPolicy::isLineBreak(std::string_view character) {
    const char32_t first = Unicode::firstCodePoint(character);
    return (first >= U'\u000A' && first <= U'\u000D') || first == U'\u0085' || first == U'\u2028' ||
           first == U'\u2029';
}

namespace {

bool isFullWidthPunctuation(std::string_view character) {
    static constexpr std::string_view marks[] = {"\u3001", "\u3002", "\uFF0C", "\uFF1B",
                                                 "\uFF1A", "\uFF1F", "\uFF01"};
    return std::find(std::begin(marks), std::end(marks), character) != std::end(marks);
}

}  // namespace

std::vector<std::string> TranscriptPolishPolicy::chunks(std::string_view text, std::size_t maximumCharacters) {
    // A zero limit cannot make progress; one character is the smallest cut there is.
    const std::size_t limit = std::max<std::size_t>(maximumCharacters, 1);
    const std::string_view whole = Unicode::trimmed(text);
    const Graphemes characters(whole);
    std::vector<std::string> result;
    if (characters.size() <= limit) {
        if (!whole.empty()) result.emplace_back(whole);
        return result;
    }

    std::vector<std::string_view> window;
    window.reserve(limit);
    std::size_t start = 0;
    while (characters.size() - start > limit) {
        window.clear();
        for (std::size_t index = start; index < start + limit; ++index) window.push_back(characters[index]);

        // When a word runs on past the window, its part inside the window offers no boundary:
        // a mark there ("3." of "3.14", "U.S." of "U.S.A.") is not followed by white space in
        // the text, and cutting after it would split the word. Full-width punctuation stands
        // between words, not inside one, and text that uses it often has no spaces at all: the
        // word ends after it.
        std::span<const std::string_view> boundaryWindow(window);
        if (!Graphemes::isWhitespace(characters[start + limit])) {
            std::size_t wordStart = window.size();
            while (wordStart > 0 && !Graphemes::isWhitespace(window[wordStart - 1]) &&
                   !isFullWidthPunctuation(window[wordStart - 1]))
                --wordStart;
            boundaryWindow = boundaryWindow.first(wordStart);
        }

        std::size_t split = limit;
        if (const auto preferred = preferredSplitOffset(boundaryWindow)) {
            split = *preferred;
        } else {
            for (std::size_t index = window.size(); index-- > 1;) {
                if (Graphemes::isWhitespace(window[index])) {
                    split = index;
                    break;
                }
            }
        }

        const std::string_view piece = Unicode::trimmed(characters.slice(start, start + split));
        if (!piece.empty()) result.emplace_back(piece);
        start += split;
        while (start < characters.size() && Graphemes::isWhitespace(characters[start])) ++start;
    }
    const std::string_view rest = Unicode::trimmed(characters.slice(start, characters.size()));
    if (!rest.empty()) result.emplace_back(rest);
    return result;
}

std::optional<std::size_t> TranscriptPolishPolicy::preferredSplitOffset(std::span<const std::string_view> window) {
    if (auto offset = lastParagraphBoundary(window)) return offset;
    if (auto offset = lastPunctuationBoundary(window, strongTerminators)) return offset;
    if (auto offset = lastPunctuationBoundary(window, clausePunctuation)) return offset;
    return lastPunctuationBoundary(window, commaPunctuation);
}

std::optional<std::size_t> TranscriptPolishPolicy::lastParagraphBoundary(
    std::span<const std::string_view> characters) {
    const std::size_t count = characters.size();
    if (count < 2) return std::nullopt;
    std::optional<std::size_t> last;
    std::size_t index = 0;
    while (index < count) {
        if (!isLineBreak(characters[index])) {
            ++index;
            continue;
        }
        std::size_t next = index + 1;
        while (next < count && Graphemes::isWhitespace(characters[next]) && !isLineBreak(characters[next])) ++next;
        if (next < count && isLineBreak(characters[next])) {
            std::size_t boundary = next + 1;
            while (boundary < count && Graphemes::isWhitespace(characters[boundary])) ++boundary;
            last = boundary;
            index = boundary;
        } else {
            index = next;
        }
    }
    return last;
}

std::optional<std::size_t> TranscriptPolishPolicy::lastPunctuationBoundary(
    std::span<const std::string_view> characters, std::span<const std::string_view> terminators) {
    std::optional<std::size_t> last;
    for (std::size_t index = 0; index < characters.size(); ++index) {
        if (!isOneOf(characters[index], terminators)) continue;
        std::size_t after = index + 1;
        while (after < characters.size() && isClosingCharacter(characters[after])) ++after;
        if (after == characters.size() || Graphemes::isWhitespace(characters[after])) last = after;
    }
    return last;
}

std::vector<std::string> TranscriptPolishPolicy::words(std::string_view text) {
    std::vector<std::string> result;
    for (auto& run : WordRuns::in(text)) result.push_back(std::move(run.normalized));
    return result;
}

std::vector<TranscriptPolishPolicy::WordToken> TranscriptPolishPolicy::wordTokens(std::string_view text) {
    std::vector<WordToken> result;
    for (auto& run : WordRuns::in(text))
        result.push_back({std::move(run.normalized), std::string(run.range.of(text)), run.range});
    return result;
}

std::vector<std::string> TranscriptPolishPolicy::normalizedWords(std::span<const WordToken> tokens) {
    std::vector<std::string> result;
    result.reserve(tokens.size());
    for (const auto& token : tokens) result.push_back(token.normalized);
    return result;
}

std::size_t TranscriptPolishPolicy::whitespaceWordCount(std::string_view text) {
    const Graphemes characters(text);
    std::size_t count = 0;
    bool inWord = false;
    for (std::size_t index = 0; index < characters.size(); ++index) {
        const bool wordCharacter = !Graphemes::isWhitespace(characters[index]);
        if (wordCharacter && !inWord) ++count;
        inWord = wordCharacter;
    }
    return count;
}

std::size_t TranscriptPolishPolicy::maximumOutputTokens(std::string_view source) {
    const std::size_t scaled = 3 * whitespaceWordCount(source) + 384;
    return std::max<std::size_t>(512, std::min<std::size_t>(1800, scaled));
}

}  // namespace murmurline
