#include <algorithm>

#include "Text/Graphemes.h"
#include "Text/Unicode.h"
#include "Transcription/TranscriptCleaner.h"
#include "Transcription/TranscriptPolishPolicy.h"

namespace murmurline {
namespace {

// A span of the candidate that the source text takes over; `source` is absent when the
// candidate's words there have no counterpart and simply go.
struct Replacement {
    TextRange candidate;
    std::optional<TextRange> source;
};

TextRange unite(TextRange a, TextRange b) { return {std::min(a.begin, b.begin), std::max(a.end, b.end)}; }

}  // namespace

std::optional<std::string> TranscriptPolishPolicy::conservativeProjection(std::string_view candidate,
                                                                          std::string_view source) {
    const std::string edited = strippingEmphasisMarkup(candidate, source);
    if (!passesBasicSafety(edited, source) || introducesPresentationMarkup(edited, source)) return std::nullopt;
    const auto sourceTokens = wordTokens(source);
    const auto editedTokens = wordTokens(edited);
    if (sourceTokens.empty() || editedTokens.empty()) return std::nullopt;

    // A word's span together with the percent, currency and sign characters written against it,
    // so that a symbol the model added, dropped or moved goes back with the source's words.
    const auto sourceSpan = [&](std::size_t first, std::size_t last) {
        return TextRange{numberAffixes(source, sourceTokens[first].range).leading.begin,
                         numberAffixes(source, sourceTokens[last].range).trailing.end};
    };
    const auto editedSpan = [&](std::size_t first, std::size_t last) {
        return TextRange{numberAffixes(edited, editedTokens[first].range).leading.begin,
                         numberAffixes(edited, editedTokens[last].range).trailing.end};
    };

    const auto steps = wordAlignment(normalizedWords(sourceTokens), normalizedWords(editedTokens));
    std::set<std::size_t> deletions;
    std::vector<Replacement> replacements;
    for (std::size_t index = 0; index < steps.size();) {
        const auto& step = steps[index];
        if (step.kind == WordAlignmentStep::Kind::match) {
            const auto sourceAffixes = numberAffixes(source, sourceTokens[step.source].range);
            const auto editedAffixes = numberAffixes(edited, editedTokens[step.candidate].range);
            if (affixSymbols(source, sourceAffixes.leading) != affixSymbols(edited, editedAffixes.leading) ||
                affixSymbols(source, sourceAffixes.trailing) != affixSymbols(edited, editedAffixes.trailing))
                replacements.push_back({editedSpan(step.candidate, step.candidate), sourceSpan(step.source, step.source)});
            ++index;
            continue;
        }

        std::vector<std::size_t> sourceIndices;
        std::vector<std::size_t> editedIndices;
        for (; index < steps.size() && steps[index].kind != WordAlignmentStep::Kind::match; ++index) {
            const auto& blockStep = steps[index];
            if (blockStep.kind != WordAlignmentStep::Kind::insertCandidate) sourceIndices.push_back(blockStep.source);
            if (blockStep.kind != WordAlignmentStep::Kind::deleteSource) editedIndices.push_back(blockStep.candidate);
        }
        if (editedIndices.empty()) {
            deletions.insert(sourceIndices.begin(), sourceIndices.end());
            continue;
        }
        Replacement replacement{editedSpan(editedIndices.front(), editedIndices.back()), std::nullopt};
        if (!sourceIndices.empty()) replacement.source = sourceSpan(sourceIndices.front(), sourceIndices.back());
        replacements.push_back(replacement);
    }

    if (!deletionsAreWithinBudget(deletions, sourceTokens, source, DeletionBudget::standard)) return std::nullopt;

    // Symbol characters between two words can belong to both spans; overlapping spans become one.
    std::sort(replacements.begin(), replacements.end(),
              [](const Replacement& a, const Replacement& b) { return a.candidate.begin < b.candidate.begin; });
    std::vector<Replacement> merged;
    for (const auto& replacement : replacements) {
        if (!merged.empty() && replacement.candidate.begin < merged.back().candidate.end) {
            auto& previous = merged.back();
            previous.candidate = unite(previous.candidate, replacement.candidate);
            if (replacement.source)
                previous.source = previous.source ? unite(*previous.source, *replacement.source) : *replacement.source;
        } else {
            merged.push_back(replacement);
        }
    }

    std::string projected = edited;
    for (auto replacement = merged.rbegin(); replacement != merged.rend(); ++replacement) {
        const std::string_view text = replacement->source ? replacement->source->of(source) : std::string_view{};
        projected.replace(replacement->candidate.begin, replacement->candidate.size(), text);
    }
    projected = TranscriptCleaner::clean(removingInsertedSentenceBreaks(projected, source));
    if (!isConservativeEditAcceptable(projected, source)) return std::nullopt;
    return projected;
}

}  // namespace murmurline
