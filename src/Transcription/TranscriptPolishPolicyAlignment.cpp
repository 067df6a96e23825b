#include <algorithm>
#include <cstdint>

#include "Text/Graphemes.h"
#include "Transcription/TranscriptPolishPolicy.h"

namespace murmurline {

std::vector<TranscriptPolishPolicy::WordAlignmentStep> TranscriptPolishPolicy::wordAlignment(
    std::span<const std::string> source, std::span<const std::string> candidate) {
    const std::size_t rows = source.size() + 1;
    const std::size_t columns = candidate.size() + 1;
    // One flat table of edit distances; distances never exceed the longer list.
    std::vector<std::uint32_t> distance(rows * columns);
    const auto at = [&distance, columns](std::size_t i, std::size_t j) -> std::uint32_t& {
        return distance[i * columns + j];
    };
    for (std::size_t i = 0; i < rows; ++i) at(i, 0) = static_cast<std::uint32_t>(i);
    for (std::size_t j = 0; j < columns; ++j) at(0, j) = static_cast<std::uint32_t>(j);
    for (std::size_t i = 1; i < rows; ++i) {
        for (std::size_t j = 1; j < columns; ++j) {
            const std::uint32_t diagonal = at(i - 1, j - 1) + (source[i - 1] == candidate[j - 1] ? 0 : 1);
            at(i, j) = std::min({diagonal, at(i - 1, j) + 1, at(i, j - 1) + 1});
        }
    }

    // The order of the tests below decides between alignments of equal cost: a doubled source
    // word against one copy aligns with the second copy and deletes the first.
    std::vector<WordAlignmentStep> steps;
    steps.reserve(std::max(source.size(), candidate.size()));
    std::size_t i = source.size();
    std::size_t j = candidate.size();
    while (i > 0 || j > 0) {
        if (i > 0 && j > 0 && source[i - 1] == candidate[j - 1] && at(i, j) == at(i - 1, j - 1)) {
            steps.push_back(WordAlignmentStep::match(i - 1, j - 1));
            --i;
            --j;
        } else if (i > 0 && j > 0 && at(i, j) == at(i - 1, j - 1) + 1) {
            steps.push_back(WordAlignmentStep::substitute(i - 1, j - 1));
            --i;
            --j;
        } else if (i > 0 && at(i, j) == at(i - 1, j) + 1) {
            steps.push_back(WordAlignmentStep::deleteSource(i - 1));
            --i;
        } else {
            steps.push_back(WordAlignmentStep::insertCandidate(j - 1));
            --j;
        }
    }
    std::reverse(steps.begin(), steps.end());
    return steps;
}

std::optional<std::set<std::size_t>> TranscriptPolishPolicy::orderedSubsetDeletionIndices(
    std::string_view candidate, std::string_view source) {
    const auto sourceWords = words(source);
    const auto candidateWords = words(candidate);
    if (sourceWords.empty() || candidateWords.empty()) return std::nullopt;

    // This is the deletion set of `wordAlignment`, found without its table. An alignment of
    // deletions and matches alone exists exactly when the candidate's words are a subsequence
    // of the source's, and every other alignment then costs more, so any other candidate has a
    // substitution or an insertion. Walking back along such an alignment, the words before an
    // equal pair always still fit into each other, so the backtrace matches every equal pair it
    // meets: the deletions are those of the rightmost embedding.
    std::set<std::size_t> deletions;
    std::size_t kept = candidateWords.size();
    for (std::size_t i = sourceWords.size(); i > 0; --i) {
        if (kept > 0 && sourceWords[i - 1] == candidateWords[kept - 1])
            --kept;
        else
            deletions.insert(i - 1);
    }
    if (kept > 0) return std::nullopt;
    return deletions;
}

std::vector<TranscriptPolishPolicy::RepeatSpan> TranscriptPolishPolicy::immediateRepeatSpans(
    std::span<const std::string> words) {
    constexpr std::size_t longestTriedSpan = 8;
    std::vector<RepeatSpan> spans;
    const std::size_t count = words.size();
    if (count < 2) return spans;
    std::size_t start = 0;
    while (start + 1 < count) {
        const std::size_t remaining = count - start;
        const std::size_t longest = remaining > 15 ? longestTriedSpan : remaining / 2;
        std::size_t found = 0;
        for (std::size_t length = longest; length >= 1; --length) {
            if (std::equal(words.begin() + start, words.begin() + start + length, words.begin() + start + length)) {
                found = length;
                break;
            }
        }
        if (found > 0) {
            spans.push_back({start, found});
            start += 2 * found;
        } else {
            ++start;
        }
    }
    return spans;
}

bool TranscriptPolishPolicy::containsImmediateRepeatedSpeech(std::string_view text) {
    return !immediateRepeatSpans(words(text)).empty();
}

bool TranscriptPolishPolicy::deletionsRespectImmediateRepeatedSpeech(const std::set<std::size_t>& deletions,
                                                                     std::span<const std::string> words) {
    for (const auto& span : immediateRepeatSpans(words)) {
        for (const std::size_t copy : {span.start, span.start + span.length}) {
            const auto first = deletions.lower_bound(copy);
            const auto last = deletions.lower_bound(copy + span.length);
            const auto deleted = static_cast<std::size_t>(std::distance(first, last));
            if (deleted != 0 && deleted != span.length) return false;
        }
    }
    return true;
}

std::size_t TranscriptPolishPolicy::partialWordRetryDeletionCount(const std::set<std::size_t>& deletions,
                                                                  std::span<const WordToken> tokens,
                                                                  std::string_view source) {
    const Graphemes characters(source);
    // A word joined to the one before it ("didn't" as "didn" and "t", "re-enter") is part of
    // that word, neither a cut-off start nor its completion.
    const auto isAttached = [&](const WordToken& token) {
        if (token.range.begin == 0 || token.range.begin > source.size()) return false;
        const std::size_t index = characters.indexAt(token.range.begin);
        return index > 0 && isOneOf(characters[index - 1], attachingCharacters);
    };
    std::size_t count = 0;
    for (const std::size_t deleted : deletions) {
        if (deleted >= tokens.size()) break;
        if (isAttached(tokens[deleted])) continue;
        std::size_t kept = deleted + 1;
        while (kept < tokens.size() && deletions.contains(kept)) ++kept;
        if (kept >= tokens.size()) continue;
        if (isAttached(tokens[kept])) continue;
        const std::string& cutOff = tokens[deleted].normalized;
        const std::string& completed = tokens[kept].normalized;
        // A prefix in bytes must also end between characters: "e" does not start "é" written
        // as "e" and a combining accent.
        if (cutOff.size() < completed.size() && completed.starts_with(cutOff) &&
            Graphemes::isBoundary(completed, cutOff.size()))
            ++count;
    }
    return count;
}

bool TranscriptPolishPolicy::deletionsAreWithinBudget(const std::set<std::size_t>& deletions,
                                                      std::span<const WordToken> tokens, std::string_view source,
                                                      DeletionBudget budget) {
    const auto normalized = normalizedWords(tokens);
    if (!deletionsRespectImmediateRepeatedSpeech(deletions, normalized)) return false;

    const auto spans = immediateRepeatSpans(normalized);
    std::size_t repeatAllowance = 0;
    for (const auto& span : spans) repeatAllowance += span.length;
    const std::size_t retryAllowance = partialWordRetryDeletionCount(deletions, tokens, source);
    const std::size_t count = normalized.size();
    std::size_t slack = 0;
    if (!spans.empty()) {
        slack = budget == DeletionBudget::standard ? std::max<std::size_t>(count / 16, 4)
                                                   : std::max<std::size_t>(count / 20, 2);
    }
    return deletions.size() <= repeatAllowance + retryAllowance + slack;
}

}  // namespace murmurline
