#pragma once

#include <string>
#include <string_view>

namespace murmurline {

class SpellingDictionary;

// The rule-based cleanup applied to every recognizer text before anything else reads it:
// removes the hesitation fillers with the punctuation around them and false-start fragments,
// then repairs spacing and punctuation.
//
// Um and umm are words in other languages ("um acht Uhr", "um carro"), so they count as
// fillers only when the spell-checking language is English or unknown; uh and uhh are
// fillers in every language.
//
// Safe from any thread. May wait while the main thread answers a spell check, so it must not
// run on a thread the main thread is waiting for.
class TranscriptCleaner {
public:
    TranscriptCleaner() = delete;

    // The cleaned text; empty when nothing with a letter, mark or number remains.
    static std::string clean(std::string_view text);
    static std::string clean(std::string_view text, SpellingDictionary& dictionary);
};

}  // namespace murmurline
