#include <algorithm>

#include "Text/Graphemes.h"
#include "Text/Unicode.h"
#include "Transcription/TranscriptPolishPolicy.h"

namespace murmurline {

bool TranscriptPolishPolicy::isConservativeEditAcceptable(std::string_view candidate, std::string_view source) {
    if (!passesBasicSafety(candidate, source)) return false;
    if (introducesPresentationMarkup(candidate, source)) return false;
    if (!preservesNumericSymbols(source, candidate)) return false;
    const auto deletions = orderedSubsetDeletionIndices(candidate, source);
    if (!deletions) return false;
    return deletionsAreWithinBudget(*deletions, wordTokens(source), source, DeletionBudget::standard);
}

bool TranscriptPolishPolicy::isAcceptable(std::string_view candidate, std::string_view source) {
    if (!passesBasicSafety(candidate, source)) return false;
    if (!preservesNumericSymbols(source, candidate)) return false;

    const std::size_t sourceLength = Graphemes::count(source);
    if (sourceLength > 80 && Graphemes::count(candidate) < sourceLength / 5) return false;

    const auto sourceWords = words(source);
    const auto candidateWords = words(candidate);
    if (sourceWords.size() >= 5 && 2 * candidateWords.size() < sourceWords.size()) return false;

    const std::set<std::string> sourceDistinct(sourceWords.begin(), sourceWords.end());
    const std::set<std::string> candidateDistinct(candidateWords.begin(), candidateWords.end());
    std::size_t shared = 0;
    for (const auto& word : candidateDistinct) shared += sourceDistinct.contains(word) ? 1 : 0;
    // Ratios in whole numbers, so that a boundary case is decided exactly.
    if (sourceDistinct.size() >= 8 && 100 * shared < 62 * sourceDistinct.size()) return false;
    return candidateDistinct.size() <= 3 || 100 * shared >= 42 * candidateDistinct.size();
}

bool TranscriptPolishPolicy::containsStreamingPromptScaffolding(std::string_view text) {
    const std::string lowered = Unicode::lowercased(text);
    return std::any_of(streamingScaffoldingPhrases.begin(), streamingScaffoldingPhrases.end(),
                       [&lowered](std::string_view phrase) { return lowered.find(phrase) != std::string::npos; });
}

bool TranscriptPolishPolicy::leaksStreamingContext(std::string_view candidate, std::string_view precedingContext,
                                                   std::string_view followingContext) {
    if (containsStreamingPromptScaffolding(candidate)) return true;
    constexpr std::size_t comparedWords = 8;
    constexpr std::size_t fewestTellingWords = 4;
    const auto answer = words(candidate);
    if (answer.empty()) return false;

    const auto preceding = words(precedingContext);
    const std::size_t tail = std::min(comparedWords, preceding.size());
    if (tail >= fewestTellingWords && answer.size() >= tail &&
        std::equal(preceding.end() - static_cast<std::ptrdiff_t>(tail), preceding.end(), answer.begin()))
        return true;

    const auto following = words(followingContext);
    const std::size_t head = std::min(comparedWords, following.size());
    return head >= fewestTellingWords && answer.size() >= head &&
           std::equal(following.begin(), following.begin() + static_cast<std::ptrdiff_t>(head),
                      answer.end() - static_cast<std::ptrdiff_t>(head));
}

std::size_t TranscriptPolishPolicy::orderedWordOverlapLength(std::span<const std::string> a,
                                                             std::span<const std::string> b) {
    // Two rows of the longest-common-subsequence table are enough for its length.
    std::vector<std::size_t> previous(b.size() + 1, 0);
    std::vector<std::size_t> current(b.size() + 1, 0);
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            current[j] = a[i - 1] == b[j - 1] ? previous[j - 1] + 1 : std::max(previous[j], current[j - 1]);
        }
        std::swap(previous, current);
    }
    return previous[b.size()];
}

bool TranscriptPolishPolicy::isStreamingEditAcceptable(std::string_view candidate, std::string_view source) {
    if (!passesBasicSafety(candidate, source)) return false;
    if (introducesPresentationMarkup(candidate, source)) return false;
    if (!preservesNumericSymbols(source, candidate)) return false;
    const auto deletions = orderedSubsetDeletionIndices(candidate, source);
    if (!deletions || !deletionsAreWithinBudget(*deletions, wordTokens(source), source, DeletionBudget::standard))
        return false;
    if (containsStreamingPromptScaffolding(candidate)) return false;

    const auto sourceWords = words(source);
    const auto candidateWords = words(candidate);
    if (sourceWords.empty() || candidateWords.empty()) return false;
    if (candidateWords.size() > sourceWords.size() + std::max<std::size_t>(sourceWords.size() / 8, 3)) return false;
    // The deletion test made the candidate's words an ordered subset of the source's, so their
    // longest common subsequence is the candidate itself: it is all of the candidate (at least
    // 80 %), and it must be at least 55 % of the source. Over a whole transcript this spares a
    // quadratic table.
    return 100 * candidateWords.size() >= 55 * sourceWords.size();
}

}  // namespace murmurline
