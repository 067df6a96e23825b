#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "Text/TextRange.h"
#include "Text/WordRuns.h"

namespace murmurline {

class SpellingDictionary;

// Removes false starts: a broken-off fragment followed directly by the full word, as in
// "sto, store", when the fragment is not itself a word in the spell-checking language.
class PartialWordRetryCleaner {
public:
    PartialWordRetryCleaner() = delete;

    // A word of the text: a maximal run of letters and numbers, with its lower-case form.
    using Token = WordRuns::Run;

    // The text with every fragment removed together with the spaces, commas or periods after
    // it; unchanged without a usable spell-checking language. Uses the shared dictionary.
    static std::string removingRetries(std::string_view text);
    static std::string removingRetries(std::string_view text, SpellingDictionary& dictionary);

    static std::vector<Token> tokens(std::string_view text);

    // Whether the word at `range` belongs to a contraction, compound, abbreviation or number:
    // an apostrophe, hyphen, dash or period stands right before it, or an apostrophe or
    // hyphen right after it.
    static bool isAttached(TextRange range, std::string_view text);

    // Whether `fragment` is a false start of `full`, the next kept word of `text`.
    static bool isRetry(const Token& fragment, const Token& full, std::string_view text, std::string_view language,
                        SpellingDictionary& dictionary);

    // Full words shorter than this are never retried.
    static constexpr std::size_t minimumFullWordLength = 3;
};

}  // namespace murmurline
