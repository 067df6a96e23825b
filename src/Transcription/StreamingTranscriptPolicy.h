#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace murmurline {

class Graphemes;

// Sentence rules of the live pipeline: where a sentence ends, how a transcript splits into
// sentence segments, which prefix of a growing transcript is stable, and how much
// surrounding text travels with a segment. Pure functions; positions are UTF-8 byte offsets on
// user-perceived character boundaries, and "trimmed" means without white space and line
// breaks at either end.
class StreamingTranscriptPolicy {
public:
    StreamingTranscriptPolicy() = delete;

    // Each a single user-perceived character.
    static constexpr std::array<std::string_view, 7> strongTerminators{
        ".", "?", "!", "\u2026", "\u3002", "\uFF1F", "\uFF01"};
    static constexpr std::array<std::string_view, 9> closingCharacters{
        "\"", "'", "\u201D", "\u2019", ")", "]", "}", "\u00BB", "\u203A"};
    // The most characters a context slice holds.
    static constexpr std::size_t contextCharacterLimit = 320;

    static bool isStrongTerminator(std::string_view character);
    static bool isClosingCharacter(std::string_view character);

    // Byte offsets just past each sentence end of `text`: a strong terminator, then any
    // closing characters, then white space or the end of the text. Ascending.
    static std::vector<std::size_t> sentenceEnds(std::string_view text);
    // The same over characters already segmented; offsets are into `characters.text()`.
    static std::vector<std::size_t> sentenceEnds(const Graphemes& characters);

    // The sentences of `text`, trimmed, in order; a final piece without a terminator counts.
    static std::vector<std::string> sentenceSegments(std::string_view text);
    // Sentences joined with one space into groups of at least `minimumWords` words; only the
    // last group may be shorter.
    static std::vector<std::string> sentenceSegments(std::string_view text, std::size_t minimumWords);

    // Whether the trimmed text, closing characters aside, ends with a strong terminator.
    static bool endsAtStrongBoundary(std::string_view text);

    // Whether a sentence ends between `position` and the next letter or number of `text`,
    // by the same rule as `sentenceEnds`; true also when no letter or number follows.
    // Called with the end of a word, it tells whether that word ends a sentence.
    static bool hasStrongBoundary(std::size_t position, std::string_view text);

    // The trimmed text up to the last sentence end that at least `minimumTrailingWords` words
    // follow; empty when there is none.
    static std::string committedSentencePrefix(std::string_view text, std::size_t minimumTrailingWords);

    // At most `contextCharacterLimit` characters of the trimmed text, from its end (context
    // before a segment) or from its start (context after), cut at white space so that no
    // word is split when the text has any.
    static std::string contextSlice(std::string_view text, bool fromEnd);
};

}  // namespace murmurline
