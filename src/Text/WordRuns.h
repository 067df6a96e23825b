#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "Text/TextRange.h"

namespace murmurline {

// Words as the transcript rules see them: maximal runs of user-perceived characters that
// are letters or numbers (by the character's first code point); everything else separates
// words. Each run carries its root-locale lower-case form, the form words are compared in.
class WordRuns {
public:
    struct Run {
        std::string normalized;
        TextRange range;

        friend bool operator==(const Run&, const Run&) = default;
    };

    // The runs of `text`, in text order.
    static std::vector<Run> in(std::string_view text);
    static std::size_t count(std::string_view text);
};

}  // namespace murmurline
