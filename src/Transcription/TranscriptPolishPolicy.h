#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Text/TextRange.h"
#include "Transcription/PolishingPrompts.h"
#include "Transcription/StreamingTranscriptPolicy.h"

namespace murmurline {

// The rules that stand between the language model and the user's words: how text is cut for the
// model, how its answer is cleaned, and whether the cleaned answer may replace a single word of
// the source. Nothing the model returns is trusted; every rule is pure and never fails, and a
// rejection is an absent result or false, after which the caller keeps the source.
//
// Texts are UTF-8. Lengths and positions that the rules reason about count user-perceived
// characters (grapheme clusters); positions handed back in `WordToken::range` are byte offsets
// into the text, always on character boundaries.
class TranscriptPolishPolicy {
public:
    TranscriptPolishPolicy() = delete;

    // ---- Character sets ------------------------------------------------------------------

    // Sentence ends and closing marks are the sentence rules' own, so that a cut here and a
    // sentence there agree.
    static constexpr const auto& strongTerminators = StreamingTranscriptPolicy::strongTerminators;
    static constexpr const auto& closingCharacters = StreamingTranscriptPolicy::closingCharacters;
    static constexpr std::array<std::string_view, 4> clausePunctuation{";", ":", "\uFF1B", "\uFF1A"};
    static constexpr std::array<std::string_view, 3> commaPunctuation{",", "\uFF0C", "\u3001"};
    // Characters that join a cut-off word to the word before it ("didn'", "re-"), so that it is
    // not a retry of its own.
    static constexpr std::array<std::string_view, 6> attachingCharacters{
        "'", "\u2019", "-", "\u2010", "\u2011", "\u2013"};

    // Keys of a JSON answer object that may carry the transcript, in the order they are tried.
    static constexpr std::array<std::string_view, 5> jsonAnswerKeys{
        "transcript", "text", "output", "result", "response"};

    static constexpr std::array<std::string_view, 4> literalMarkupMarkers{"```", "**", "__", "~~"};
    static constexpr std::array<std::string_view, 2> emphasisPatterns{
        R"((?s)\*[^*\n]+\*)", R"((?s)_[^_\n]+_)"};
    static constexpr std::string_view underscoreEmphasisPattern =
        R"((?<![\p{L}\p{N}])_([^_\n]+)_(?![\p{L}\p{N}]))";
    static constexpr std::string_view markupTagPattern = R"((?is)</?[A-Za-z][^>]*>)";
    static constexpr std::string_view numberPattern = R"(\p{N}+(?:[.,]\p{N}+)*)";

    // The section headings of the streaming prompt, lowercased as they are looked for in answers.
    static constexpr std::array<std::string_view, 5> streamingScaffoldingPhrases{
        "preceding context", "following context", "target segment", "do not return",
        "return only this"};

    // The chunk sizes the callers cut with.
    static constexpr std::size_t wholeTextChunkCharacters = 2400;
    static constexpr std::size_t fallbackChunkCharacters = 220;
    static constexpr std::size_t streamingRangeChunkCharacters = 600;

    // ---- Nested types --------------------------------------------------------------------

    // A maximal run of letters and numbers as written, with its lowercased form.
    struct WordToken {
        std::string normalized;
        std::string original;
        TextRange range;
        friend bool operator==(const WordToken&, const WordToken&) = default;
    };

    // One step of a word alignment of a source against a candidate. `source` is meaningful for
    // match, substitute and deleteSource; `candidate` for match, substitute and insertCandidate.
    struct WordAlignmentStep {
        enum class Kind { match, substitute, deleteSource, insertCandidate };
        Kind kind = Kind::match;
        std::size_t source = 0;
        std::size_t candidate = 0;

        static WordAlignmentStep match(std::size_t source, std::size_t candidate) {
            return {Kind::match, source, candidate};
        }
        static WordAlignmentStep substitute(std::size_t source, std::size_t candidate) {
            return {Kind::substitute, source, candidate};
        }
        static WordAlignmentStep deleteSource(std::size_t source) {
            return {Kind::deleteSource, source, 0};
        }
        static WordAlignmentStep insertCandidate(std::size_t candidate) {
            return {Kind::insertCandidate, 0, candidate};
        }
        friend bool operator==(const WordAlignmentStep&, const WordAlignmentStep&) = default;
    };

    // Which allowance of extra deletions applies: polishing and streaming answers, or the
    // repetition-removal pass.
    enum class DeletionBudget { standard, recovery };

    // Two adjacent copies of the same word sequence: [start, start + length) and
    // [start + length, start + 2 * length), in word indices.
    struct RepeatSpan {
        std::size_t start = 0;
        std::size_t length = 0;
        friend bool operator==(const RepeatSpan&, const RepeatSpan&) = default;
    };

    // ---- Chunking ------------------------------------------------------------------------

    // Cuts `text` into trimmed, non-empty chunks of at most `maximumCharacters` characters that
    // together hold every non-white-space character, preferring paragraph breaks, then sentence
    // ends, clause punctuation, commas and finally white space.
    static std::vector<std::string> chunks(std::string_view text, std::size_t maximumCharacters);

    // Where to cut a window of characters (grapheme clusters), as a character index; none when
    // the window has no paragraph break and no punctuation boundary.
    static std::optional<std::size_t> preferredSplitOffset(std::span<const std::string_view> window);
    static std::optional<std::size_t> lastParagraphBoundary(std::span<const std::string_view> characters);
    static std::optional<std::size_t> lastPunctuationBoundary(
        std::span<const std::string_view> characters, std::span<const std::string_view> terminators);

    // Sentence-sized pieces of at most 220 characters for a chunk whose polish was rejected.
    static std::vector<std::string> fallbackChunks(std::string_view text);

    // Gives a polished fallback piece the sentence shape of its source piece: no sentence end
    // the source piece lacks, and a lowercase start where the source starts in lower case.
    static std::string matchingSentenceBoundaries(std::string_view polished, std::string_view source);

    // ---- Model-output cleaning -----------------------------------------------------------

    // Removes reasoning blocks and the wrappers a model puts around its answer (code fences,
    // answer labels, JSON containers, one enclosing element, enclosing quotation marks). A
    // wrapper that the source itself carries is part of the text and stays.
    static std::string cleanModelOutput(std::string_view output, std::string_view source);

    // The transcript inside a JSON answer: a bare string, or the first answer key holding a
    // string; none for anything else.
    static std::optional<std::string> unwrapJSONContainer(std::string_view text);

    // ---- Words ---------------------------------------------------------------------------

    // The lowercased maximal runs of letters and numbers.
    static std::vector<std::string> words(std::string_view text);
    static std::vector<WordToken> wordTokens(std::string_view text);
    // Maximal runs of characters that are not white space.
    static std::size_t whitespaceWordCount(std::string_view text);
    // The generation budget for an answer to `source`: max(512, min(1800, 3 × words + 384)).
    static std::size_t maximumOutputTokens(std::string_view source);

    // ---- Safety guards -------------------------------------------------------------------

    static std::string strippingEmphasisMarkup(std::string_view candidate, std::string_view source);
    static bool containsStructuredWrapper(std::string_view text);
    static std::vector<std::string> numericFacts(std::string_view text);
    static bool preservesNumericFacts(std::string_view source, std::string_view candidate);
    // Percent, currency and sign characters written against a number carry part of its
    // meaning: the candidate must write exactly the source's (sign, number, unit) facts.
    static bool preservesNumericSymbols(std::string_view source, std::string_view candidate);
    static bool passesBasicSafety(std::string_view candidate, std::string_view source);
    static bool introducesPresentationMarkup(std::string_view candidate, std::string_view source);

    // ---- Word alignment and deletions ----------------------------------------------------

    static std::vector<WordAlignmentStep> wordAlignment(std::span<const std::string> source,
                                                        std::span<const std::string> candidate);
    // The source word indices the candidate drops, when dropping words is all it does.
    static std::optional<std::set<std::size_t>> orderedSubsetDeletionIndices(
        std::string_view candidate, std::string_view source);
    static std::vector<RepeatSpan> immediateRepeatSpans(std::span<const std::string> words);
    static bool containsImmediateRepeatedSpeech(std::string_view text);
    static bool deletionsRespectImmediateRepeatedSpeech(const std::set<std::size_t>& deletions,
                                                        std::span<const std::string> words);
    static std::size_t partialWordRetryDeletionCount(const std::set<std::size_t>& deletions,
                                                     std::span<const WordToken> tokens,
                                                     std::string_view source);
    static bool deletionsAreWithinBudget(const std::set<std::size_t>& deletions,
                                         std::span<const WordToken> tokens, std::string_view source,
                                         DeletionBudget budget);

    // ---- Acceptance ----------------------------------------------------------------------

    static bool isConservativeEditAcceptable(std::string_view candidate, std::string_view source);
    static std::string removingInsertedSentenceBreaks(std::string_view candidate, std::string_view source);
    // The candidate's punctuation, capitalization and permitted deletions over the source's
    // words; every changed or added word is put back as the source has it.
    static std::optional<std::string> conservativeProjection(std::string_view candidate,
                                                             std::string_view source);
    // Acceptance of a repetition-removal answer.
    static bool isAcceptable(std::string_view candidate, std::string_view source);

    static bool containsStreamingPromptScaffolding(std::string_view text);
    static bool leaksStreamingContext(std::string_view candidate, std::string_view precedingContext,
                                      std::string_view followingContext);
    static std::size_t orderedWordOverlapLength(std::span<const std::string> a,
                                                std::span<const std::string> b);
    // Acceptance of a whole transcript assembled from streamed segments.
    static bool isStreamingEditAcceptable(std::string_view candidate, std::string_view source);

    // ---- Prompts -------------------------------------------------------------------------

    static std::span<const PolishingPrompts::Exchange> fewShotHistory() {
        return PolishingPrompts::fewShotHistory;
    }
    static std::span<const PolishingPrompts::Exchange> recoveryHistory() {
        return PolishingPrompts::recoveryHistory;
    }
    static std::string streamingPrompt(std::string_view segment, std::string_view precedingContext,
                                       std::string_view followingContext) {
        return PolishingPrompts::streamingPrompt(segment, precedingContext, followingContext);
    }

private:
    static bool isOneOf(std::string_view character, std::span<const std::string_view> set);
    static bool isStrongTerminator(std::string_view character) { return isOneOf(character, strongTerminators); }
    static bool isClosingCharacter(std::string_view character) { return isOneOf(character, closingCharacters); }
    static bool isLineBreak(std::string_view character);
    static std::vector<std::string> normalizedWords(std::span<const WordToken> tokens);

    // The percent, currency and sign characters written against a number: a leading run of
    // currency and sign characters that does not itself follow a letter or number ("$5", "-3",
    // but not the hyphen of "COVID-19"), and a trailing run of percent and currency characters
    // ("5%", "5€"). Empty ranges when the number has none on that side.
    struct NumberAffixes {
        TextRange leading;
        TextRange trailing;
    };
    static NumberAffixes numberAffixes(std::string_view text, TextRange number);
    // The symbols of an affix as compared: the kind of space before a unit carries no meaning,
    // and the cleanup makes every space a plain one.
    static std::string affixSymbols(std::string_view text, TextRange affix);
};

}  // namespace murmurline
