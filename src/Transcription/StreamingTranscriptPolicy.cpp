#include "Transcription/StreamingTranscriptPolicy.h"

#include <algorithm>

#include "Text/GraphemeCursor.h"
#include "Text/Graphemes.h"
#include "Text/Unicode.h"
#include "Text/WordRuns.h"

namespace murmurline {
namespace {

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view character) {
    return std::find(set.begin(), set.end(), character) != set.end();
}

// The first byte of a letter or number at or after `position`, or the text's length.
std::size_t nextWordCharacter(std::string_view text, std::size_t position) {
    std::size_t offset = position;
    while (offset < text.size()) {
        const std::size_t start = offset;
        if (Unicode::isLetterOrNumber(Unicode::decode(text, offset))) return start;
    }
    return text.size();
}

}  // namespace

bool StreamingTranscriptPolicy::isStrongTerminator(std::string_view character) {
    return contains(strongTerminators, character);
}

bool StreamingTranscriptPolicy::isClosingCharacter(std::string_view character) {
    return contains(closingCharacters, character);
}

std::vector<std::size_t> StreamingTranscriptPolicy::sentenceEnds(const Graphemes& c) {
    std::vector<std::size_t> ends;
    const std::size_t n = c.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (!isStrongTerminator(c[i])) continue;
        std::size_t j = i + 1;
        while (j < n && isClosingCharacter(c[j])) ++j;
        if (j == n || Graphemes::isWhitespace(c[j])) ends.push_back(c.offset(j));
    }
    return ends;
}

std::vector<std::size_t> StreamingTranscriptPolicy::sentenceEnds(std::string_view text) {
    return sentenceEnds(Graphemes(text));
}

std::vector<std::string> StreamingTranscriptPolicy::sentenceSegments(std::string_view text) {
    const std::string_view trimmedText = Unicode::trimmed(text);
    std::vector<std::string> segments;
    if (trimmedText.empty()) return segments;
    std::size_t cut = 0;
    const auto addPiece = [&](std::size_t end) {
        const std::string_view piece = Unicode::trimmed(trimmedText.substr(cut, end - cut));
        if (!piece.empty()) segments.emplace_back(piece);
        cut = end;
    };
    for (const std::size_t end : sentenceEnds(trimmedText)) addPiece(end);
    addPiece(trimmedText.size());
    return segments;
}

std::vector<std::string> StreamingTranscriptPolicy::sentenceSegments(std::string_view text, std::size_t minimumWords) {
    std::vector<std::string> groups;
    std::string accumulator;
    std::size_t accumulatedWords = 0;
    for (auto& segment : sentenceSegments(text)) {
        // Segments are trimmed, so the joining space never fuses two words: counts add up.
        accumulatedWords += WordRuns::count(segment);
        if (accumulator.empty()) {
            accumulator = std::move(segment);
        } else {
            accumulator += ' ';
            accumulator += segment;
        }
        if (accumulatedWords >= minimumWords) {
            groups.push_back(std::move(accumulator));
            accumulator.clear();
            accumulatedWords = 0;
        }
    }
    if (!accumulator.empty()) groups.push_back(std::move(accumulator));
    return groups;
}

bool StreamingTranscriptPolicy::endsAtStrongBoundary(std::string_view text) {
    const std::string_view trimmedText = Unicode::trimmed(text);
    GraphemeCursor cursor(trimmedText);
    std::size_t end = trimmedText.size();
    while (end > 0) {
        const std::size_t start = cursor.previous(end);
        const std::string_view character = trimmedText.substr(start, end - start);
        if (!isClosingCharacter(character)) return isStrongTerminator(character);
        end = start;
    }
    return false;
}

bool StreamingTranscriptPolicy::hasStrongBoundary(std::size_t position, std::string_view text) {
    if (position >= text.size()) return true;
    // Only the stretch up to the next letter or number can hold the end; judging it with
    // `sentenceEnds` keeps this test and the segmentation in agreement, also when a spaced
    // symbol or ellipsis stands before the terminator ("5 €.", "wait … then").
    const std::size_t gapEnd = nextWordCharacter(text, position);
    if (gapEnd == text.size()) return true;
    const std::string_view gap = text.substr(position, gapEnd - position);
    const auto ends = sentenceEnds(gap);
    // An end found at the gap's own end would be followed by the letter, which is no end.
    return std::any_of(ends.begin(), ends.end(), [&](std::size_t end) { return end < gap.size(); });
}

std::string StreamingTranscriptPolicy::committedSentencePrefix(std::string_view text, std::size_t minimumTrailingWords) {
    const std::string_view trimmedText = Unicode::trimmed(text);
    if (trimmedText.empty()) return {};
    const auto ends = sentenceEnds(trimmedText);
    if (ends.empty()) return {};
    // No word straddles an end (a terminator or closer stands before it), so the words after
    // an end are those that start at or after it.
    std::vector<std::size_t> wordStarts;
    for (const auto& run : WordRuns::in(trimmedText)) wordStarts.push_back(run.range.begin);
    for (auto end = ends.rbegin(); end != ends.rend(); ++end) {
        const auto firstAfter = std::lower_bound(wordStarts.begin(), wordStarts.end(), *end);
        const auto trailing = static_cast<std::size_t>(wordStarts.end() - firstAfter);
        if (trailing >= minimumTrailingWords) return std::string(Unicode::trimmed(trimmedText.substr(0, *end)));
    }
    return {};
}

std::string StreamingTranscriptPolicy::contextSlice(std::string_view text, bool fromEnd) {
    const std::string_view trimmedText = Unicode::trimmed(text);
    GraphemeCursor cursor(trimmedText);
    if (cursor.advance(0, contextCharacterLimit) == trimmedText.size()) return std::string(trimmedText);

    if (fromEnd) {
        const std::size_t start = cursor.retreat(trimmedText.size(), contextCharacterLimit);
        const std::string_view slice = trimmedText.substr(start);
        for (std::size_t offset = 0; offset < slice.size();) {
            const std::size_t next = offset + (cursor.next(start + offset) - (start + offset));
            if (Graphemes::isWhitespace(slice.substr(offset, next - offset)))
                return std::string(Unicode::trimmed(slice.substr(offset)));
            offset = next;
        }
        return std::string(slice);
    }

    const std::size_t end = cursor.advance(0, contextCharacterLimit);
    const std::string_view slice = trimmedText.substr(0, end);
    for (std::size_t offset = slice.size(); offset > 0;) {
        const std::size_t previous = cursor.previous(offset);
        if (Graphemes::isWhitespace(slice.substr(previous, offset - previous)))
            return std::string(Unicode::trimmed(slice.substr(0, offset)));
        offset = previous;
    }
    return std::string(slice);
}

}  // namespace murmurline
