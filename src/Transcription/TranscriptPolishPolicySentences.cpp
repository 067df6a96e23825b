#include "Text/Graphemes.h"
#include "Text/Unicode.h"
#include "Transcription/StreamingTranscriptPolicy.h"
#include "Transcription/TranscriptPolishPolicy.h"

namespace murmurline {

std::vector<std::string> TranscriptPolishPolicy::fallbackChunks(std::string_view text) {
    const auto sentences = StreamingTranscriptPolicy::sentenceSegments(text);
    if (sentences.size() < 2) return chunks(text, fallbackChunkCharacters);
    std::vector<std::string> pieces;
    for (const auto& sentence : sentences) {
        for (auto& piece : chunks(sentence, fallbackChunkCharacters)) pieces.push_back(std::move(piece));
    }
    return pieces;
}

std::string TranscriptPolishPolicy::matchingSentenceBoundaries(std::string_view polished, std::string_view source) {
    std::string text(Unicode::trimmed(polished));
    if (text.empty()) return text;

    if (!StreamingTranscriptPolicy::endsAtStrongBoundary(source)) {
        const Graphemes characters(text);
        std::size_t closingStart = characters.size();
        while (closingStart > 0 && isClosingCharacter(characters[closingStart - 1])) --closingStart;
        std::size_t terminatorsStart = closingStart;
        while (terminatorsStart > 0 && isStrongTerminator(characters[terminatorsStart - 1])) --terminatorsStart;
        if (terminatorsStart < closingStart) {
            text = std::string(characters.slice(0, terminatorsStart)) +
                   std::string(characters.slice(closingStart, characters.size()));
        }
    }

    const Graphemes sourceCharacters(source);
    std::optional<std::string_view> sourceFirst;
    for (std::size_t index = 0; index < sourceCharacters.size() && !sourceFirst; ++index) {
        if (Graphemes::isLetterOrNumber(sourceCharacters[index])) sourceFirst = sourceCharacters[index];
    }
    if (!sourceFirst || !Graphemes::isLowercase(*sourceFirst)) return text;

    const Graphemes characters(text);
    for (std::size_t index = 0; index < characters.size(); ++index) {
        if (!Graphemes::isLetterOrNumber(characters[index])) continue;
        const std::string_view first = characters[index];
        if (Graphemes::isUppercase(first) && Unicode::lowercased(first) == *sourceFirst) {
            const TextRange range = characters.range(index);
            text.replace(range.begin, range.size(), *sourceFirst);
        }
        break;
    }
    return text;
}

std::string TranscriptPolishPolicy::removingInsertedSentenceBreaks(std::string_view candidate,
                                                                   std::string_view source) {
    const auto sourceTokens = wordTokens(source);
    const auto candidateTokens = wordTokens(candidate);
    std::string text(candidate);
    if (sourceTokens.empty() || candidateTokens.empty()) return text;

    std::vector<std::optional<std::size_t>> matchedSource(candidateTokens.size());
    for (const auto& step : wordAlignment(normalizedWords(sourceTokens), normalizedWords(candidateTokens))) {
        if (step.kind == WordAlignmentStep::Kind::match) matchedSource[step.candidate] = step.source;
    }

    const Graphemes characters(candidate);
    std::vector<TextRange> marked;
    for (std::size_t token = 0; token < candidateTokens.size(); ++token) {
        std::size_t index = characters.indexAt(candidateTokens[token].range.end);
        if (index >= characters.size() || !isStrongTerminator(characters[index])) continue;
        const TextRange terminator = characters.range(index);
        std::size_t next = index + 1;
        if (next >= characters.size() || !Graphemes::isWhitespace(characters[next])) continue;
        while (next < characters.size() && Graphemes::isWhitespace(characters[next])) ++next;
        if (next >= characters.size() || !Graphemes::isLetter(characters[next]) ||
            !Graphemes::isLowercase(characters[next]))
            continue;
        if (const auto sourceToken = matchedSource[token];
            sourceToken &&
            StreamingTranscriptPolicy::hasStrongBoundary(sourceTokens[*sourceToken].range.end, source))
            continue;
        marked.push_back(terminator);
    }
    for (auto range = marked.rbegin(); range != marked.rend(); ++range) text.erase(range->begin, range->size());
    return text;
}

}  // namespace murmurline
