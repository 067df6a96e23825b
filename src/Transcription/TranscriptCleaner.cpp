#include "Transcription/TranscriptCleaner.h"

#include <array>
#include <optional>

#include "Text/Regex.h"
#include "Text/Unicode.h"
#include "Transcription/PartialWordRetryCleaner.h"
#include "Transcription/SpellingDictionary.h"

namespace murmurline {
namespace {

struct Pass {
    std::optional<Regex> pattern;  // absent when it did not compile: the pass is skipped
    const char* replacement;
};

// A standalone filler: not inside a word, a number, a contraction or a hyphenated word.
// Outside English the bare "um" is a word (German "around", Portuguese "one"), but its
// lengthened forms are still hesitations.
std::string fillerCore(bool english) {
    const std::string words = english ? "(?:um+|uh+)" : "(?:umm+|uh+)";
    return "(?<![\\p{L}\\p{N}'\u2019\\-])" + words + "(?![\\p{L}\\p{N}'\u2019\\-])";
}

Pass pass(const std::string& pattern, const char* replacement) {
    return {Regex::compile(pattern, Regex::Option::caseInsensitive), replacement};
}

// The filler passes, in order: the specific ones first, so that the punctuation around a
// filler goes with it, then every filler left.
std::array<Pass, 6> fillerPasses(bool english) {
    const std::string core = fillerCore(english);
    return {{
        pass("\\(\\s*" + core + "\\s*\\)", " "),
        pass("\\s*[,;:]\\s*" + core + "\\s*[,;:]\\s*", " "),
        pass("^\\s*" + core + "\\s*[,;:]?\\s*", ""),
        pass("([.!?])\\s*" + core + "\\s*[,;:]?\\s*", "$1 "),
        pass("\\s*[,;:]\\s*" + core + "(?=\\s*(?:[.!?]|$))", ""),
        pass(core, " "),
    }};
}

// Spacing first, then the punctuation runs the removals leave.
std::array<Pass, 5> repairPasses() {
    return {{
        pass("\\s+", " "),
        pass("\\s+([,.;:!?])", "$1"),
        pass("([,;:])(?:\\s*[,;:])+", "$1"),
        pass("[,;:]\\s*([.!?])", "$1"),
        pass("^\\s*[,;:]\\s*", ""),
    }};
}

template <std::size_t N>
void apply(const std::array<Pass, N>& passes, std::string& text) {
    for (const auto& step : passes)
        if (step.pattern) text = step.pattern->replaceAll(text, step.replacement);
}

}  // namespace

std::string TranscriptCleaner::clean(std::string_view text) { return clean(text, *SpellingDictionary::shared()); }

namespace {

std::string cleanedOnce(std::string_view text, SpellingDictionary& dictionary, bool english) {
    // Compiled once: a compiled pattern is immutable and shared by every thread.
    static const auto englishFillers = fillerPasses(true);
    static const auto otherFillers = fillerPasses(false);
    static const auto repairs = repairPasses();

    std::string running(text);
    apply(english ? englishFillers : otherFillers, running);
    running = PartialWordRetryCleaner::removingRetries(running, dictionary);
    apply(repairs, running);

    const std::string_view trimmed = Unicode::trimmed(running);
    if (!Unicode::containsAlphanumeric(trimmed)) return {};
    return std::string(trimmed);
}

// One round can leave work for the next: of two fragments before a word ("st sto store") only
// the one next to the word goes, and a retry behind punctuation that the repairs collapse
// ("wa; ... want") shows only afterwards. The live path cleans text that was cleaned already,
// so the cleanup runs until a round changes nothing; then cleaning twice gives what cleaning
// once does. Two or three rounds are all a dictation needs; the bound only guards against a
// text that would keep changing.
constexpr int maximumRounds = 16;

}  // namespace

std::string TranscriptCleaner::clean(std::string_view text, SpellingDictionary& dictionary) {
    const auto language = dictionary.language();
    const bool english = !language || SpellingDictionary::isEnglish(*language);
    std::string current = cleanedOnce(text, dictionary, english);
    for (int round = 1; round < maximumRounds && !current.empty(); ++round) {
        std::string next = cleanedOnce(current, dictionary, english);
        if (next == current) break;
        current = std::move(next);
    }
    return current;
}

}  // namespace murmurline
