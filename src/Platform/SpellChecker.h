#pragma once

#include <string>
#include <string_view>

namespace murmurline {

// The system spell checker. Used on the main thread only.
class SpellChecker {
public:
    virtual ~SpellChecker() = default;

    // The user's spell-checking language as the system names it (for example "en_US"); empty
    // when none is set, or "Automatic" / "Multilingual" when the checker chooses by itself.
    virtual std::string language() = 0;

    // Whether `word` is spelled correctly in `language`, exactly as written (letter case kept).
    virtual bool isCorrectlySpelled(std::string_view word, std::string_view language) = 0;
};

}  // namespace murmurline
