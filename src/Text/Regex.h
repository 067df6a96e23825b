#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Text/TextRange.h"

namespace murmurline {

// A compiled regular expression over ICU's engine, on UTF-8 text with UTF-8 byte offsets.
//
// The syntax is ICU's: Unicode classes (\p{L}, \p{N}), look-ahead and look-behind, and \s for
// every Unicode white-space character. Matching runs on code points; ill-formed UTF-8 reads as
// U+FFFD. A compiled expression is immutable and may be used from several threads at once.
class Regex {
public:
    enum class Option : unsigned {
        none = 0,
        caseInsensitive = 1u << 0,
    };

    struct Match {
        TextRange range;
        // Capture groups 1…n; an absent entry is a group that took no part in the match.
        std::vector<std::optional<TextRange>> groups;

        // The text of group `index` (0 for the whole match); empty when it did not take part.
        std::string_view group(std::string_view text, std::size_t index) const;
    };

    // Nullopt when the pattern does not compile.
    static std::optional<Regex> compile(std::string_view pattern, Option options = Option::none);

    std::size_t groupCount() const { return groupCount_; }

    std::optional<Match> firstMatch(std::string_view text, std::size_t fromByte = 0) const;
    std::vector<Match> allMatches(std::string_view text) const;
    bool matchesAnywhere(std::string_view text) const { return firstMatch(text).has_value(); }

    // Replaces every match in one pass. In the template, $n stands for group n (as many digits
    // as name an existing group; an absent group gives nothing) and a backslash makes the next
    // character literal; everything else is copied as it is.
    std::string replaceAll(std::string_view text, std::string_view replacementTemplate) const;
    // Expands `replacementTemplate` for one match, as replaceAll does.
    std::string expand(std::string_view text, const Match& match, std::string_view replacementTemplate) const;

    Regex(const Regex&);
    Regex& operator=(const Regex&);
    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;
    ~Regex();

private:
    struct Compiled;
    explicit Regex(std::shared_ptr<const Compiled> compiled, std::size_t groupCount);

    std::shared_ptr<const Compiled> compiled_;
    std::size_t groupCount_ = 0;
};

constexpr Regex::Option operator|(Regex::Option a, Regex::Option b) {
    return static_cast<Regex::Option>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}

}  // namespace murmurline
