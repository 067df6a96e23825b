#include "Transcription/PartialWordRetryCleaner.h"

#include <algorithm>
#include <array>

#include "Text/GraphemeCursor.h"
#include "Text/Graphemes.h"
#include "Text/Unicode.h"
#include "Transcription/SpellingDictionary.h"
#include "Transcription/StreamingTranscriptPolicy.h"

namespace murmurline {
namespace {

constexpr std::array<std::string_view, 7> attachingBefore{"'", "\u2019", "-", "\u2010", "\u2011", "\u2013", "."};
constexpr std::array<std::string_view, 3> attachingAfter{"'", "\u2019", "-"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view character) {
    return std::find(set.begin(), set.end(), character) != set.end();
}

std::string_view characterBefore(std::string_view text, std::size_t offset) {
    if (offset == 0) return {};
    GraphemeCursor cursor(text);
    const std::size_t start = cursor.previous(offset);
    return text.substr(start, offset - start);
}

std::string_view characterAfter(std::string_view text, std::size_t offset) {
    if (offset >= text.size()) return {};
    GraphemeCursor cursor(text);
    return text.substr(offset, cursor.next(offset) - offset);
}

bool isAllLetters(const Graphemes& characters) {
    for (std::size_t i = 0; i < characters.size(); ++i)
        if (!Graphemes::isLetter(characters[i])) return false;
    return true;
}

// Only spaces, commas and periods may stand between a fragment and its full word.
bool isRetrySeparator(std::string_view between) {
    const Graphemes characters(between);
    for (std::size_t i = 0; i < characters.size(); ++i) {
        const std::string_view c = characters[i];
        if (c != "," && c != "." && !Graphemes::isWhitespace(c)) return false;
    }
    return true;
}

// Whether the word starting at `offset` opens a sentence: nothing but punctuation and space
// stands before it, or the word before it ends a sentence.
bool opensSentence(std::string_view text, std::size_t offset) {
    std::size_t previousWordEnd = offset;
    while (previousWordEnd > 0) {
        std::size_t start = previousWordEnd - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        if (Unicode::isLetterOrNumber(Unicode::firstCodePoint(text.substr(start)))) break;
        previousWordEnd = start;
    }
    if (previousWordEnd == 0) return true;
    return StreamingTranscriptPolicy::hasStrongBoundary(previousWordEnd, text);
}

}  // namespace

std::vector<PartialWordRetryCleaner::Token> PartialWordRetryCleaner::tokens(std::string_view text) {
    return WordRuns::in(text);
}

bool PartialWordRetryCleaner::isAttached(TextRange range, std::string_view text) {
    return contains(attachingBefore, characterBefore(text, range.begin)) ||
           contains(attachingAfter, characterAfter(text, range.end));
}

bool PartialWordRetryCleaner::isRetry(const Token& fragment, const Token& full, std::string_view text,
                                      std::string_view language, SpellingDictionary& dictionary) {
    const Graphemes fragmentCharacters(fragment.normalized);
    const Graphemes fullCharacters(full.normalized);
    if (fragmentCharacters.size() >= fullCharacters.size()) return false;
    if (fullCharacters.size() < minimumFullWordLength) return false;
    for (std::size_t i = 0; i < fragmentCharacters.size(); ++i)
        if (fragmentCharacters[i] != fullCharacters[i]) return false;
    if (!isAllLetters(fragmentCharacters) || !isAllLetters(fullCharacters)) return false;
    if (isAttached(fragment.range, text) || isAttached(full.range, text)) return false;

    const std::string_view written = fragment.range.of(text);
    if (fragmentCharacters.size() == 1) {
        if (!SpellingDictionary::isEnglish(language)) return false;
        if (fragment.normalized == "a" || fragment.normalized == "i") return false;
        // A single capital inside a sentence names a letter or stands for an initial ("plan
        // B, but"), and one with a period after it is an abbreviation ("vitamin C. Then"):
        // neither is a broken-off word. A lower-case letter before a period or an ellipsis
        // ("a t... table") is a false start like any other.
        if (Graphemes::isUppercase(written) &&
            (characterAfter(text, fragment.range.end) == "." || !opensSentence(text, fragment.range.begin)))
            return false;
        return true;
    }
    return !dictionary.isWord(written, language);
}

std::string PartialWordRetryCleaner::removingRetries(std::string_view text) {
    return removingRetries(text, *SpellingDictionary::shared());
}

std::string PartialWordRetryCleaner::removingRetries(std::string_view text, SpellingDictionary& dictionary) {
    const auto words = tokens(text);
    if (words.size() < 2) return std::string(text);
    const auto language = dictionary.language();
    if (!language) return std::string(text);

    std::vector<bool> removed(words.size(), false);
    std::size_t nextKept = words.size() - 1;
    bool anyRemoved = false;
    for (std::size_t p = words.size() - 1; p-- > 0;) {
        const Token& fragment = words[p];
        const Token& full = words[nextKept];
        const std::string_view between = text.substr(fragment.range.end, full.range.begin - fragment.range.end);
        if (isRetrySeparator(between) && isRetry(fragment, full, text, *language, dictionary)) {
            removed[p] = true;
            anyRemoved = true;
        } else {
            nextKept = p;
        }
    }
    if (!anyRemoved) return std::string(text);

    std::string result;
    result.reserve(text.size());
    std::size_t copyFrom = 0;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (!removed[i]) continue;
        result.append(text.substr(copyFrom, words[i].range.begin - copyFrom));
        while (removed[i]) ++i;  // the last word is never removed
        copyFrom = words[i].range.begin;
    }
    result.append(text.substr(copyFrom));
    return result;
}

}  // namespace murmurline
