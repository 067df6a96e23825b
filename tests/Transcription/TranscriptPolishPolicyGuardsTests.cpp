#include <gtest/gtest.h>

#include <string>

#include "Transcription/TranscriptPolishPolicy.h"

namespace murmurline {
namespace {

using Policy = TranscriptPolishPolicy;

TEST(TranscriptPolishPolicyGuards, StripsEmphasisOnlyWhenTheSourceHasNone) {
    const struct {
        const char* candidate;
        const char* source;
        const char* stripped;
    } cases[] = {
        {"a *big* deal", "a big deal", "a big deal"},
        {"a **big** deal", "a big deal", "a big deal"},
        {"a *big* deal", "a * b", "a *big* deal"},
        {"an _odd_ one", "an odd one", "an odd one"},
        {"snake_case_name here", "snake case name here", "snake_case_name here"},  // inside a word
        {"(_quiet_) please", "quiet please", "(quiet) please"},
        {"an _odd_ one", "my_var", "an _odd_ one"},
        {"_a_b_", "ab", "_a_b_"},  // each underscore pair touches a letter
    };
    for (const auto& c : cases)
        EXPECT_EQ(Policy::strippingEmphasisMarkup(c.candidate, c.source), c.stripped) << c.candidate;
}

TEST(TranscriptPolishPolicyGuards, RecognizesStructuredWrappers) {
    const struct {
        const char* text;
        bool wrapped;
    } cases[] = {
        {"{\"text\": \"hi\"}", true},
        {"  [hi]  ", true},
        {"```\nhi", true},
        {"Say <b>hi</b>", true},
        {"a </div> b", true},
        {"1 < 2 and 3 > 2", false},
        {"{braces} in the middle", false},
        {"Plain text.", false},
        {"x<3", false},
    };
    for (const auto& c : cases) EXPECT_EQ(Policy::containsStructuredWrapper(c.text), c.wrapped) << c.text;
}

TEST(TranscriptPolishPolicyGuards, NumericFactsIgnoreSeparatorsButNotDigits) {
    EXPECT_EQ(Policy::numericFacts("1,500 and 3.25 or 7, 8"),
              (std::vector<std::string>{"1500", "325", "7", "8"}));
    EXPECT_EQ(Policy::numericFacts("\u0663\u0664 and \u00BD"), (std::vector<std::string>{"\u0663\u0664", "\u00BD"}));
    const struct {
        const char* source;
        const char* candidate;
        bool preserved;
    } cases[] = {
        {"it costs 1,500", "It costs 1500.", true},
        {"about 3.5 percent", "About 35 percent.", true},  // the same digits without the point
        {"about 3.5 percent", "About 3 percent.", false},
        {"5 and 5", "5 and 6", false},
        {"5 and 6", "6 and 5 and 7", true},  // order does not matter; extras are allowed
        {"no numbers", "1 2 3", true},
        {"room 12", "room twelve", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Policy::preservesNumericFacts(c.source, c.candidate), c.preserved) << c.candidate;
}

TEST(TranscriptPolishPolicyGuards, NumericSymbolsMustStayWithTheirNumbers) {
    const struct {
        const char* source;
        const char* candidate;
        bool preserved;
    } cases[] = {
        {"5% more", "5% more.", true},
        {"5% more", "5 percent more", false},          // dropped
        {"five percent more", "5% more", false},       // added
        {"it is $5", "It is 5$.", false},              // moved
        {"$1,500 in cash", "$1500 in cash.", true},    // one fact, with or without its separator
        {"-3 degrees", "3 degrees", false},
        {"-3 degrees", "\u22123 degrees", false},      // a different sign is a different symbol
        {"COVID-19 cases", "COVID 19 cases", true},    // a hyphen between words is no sign
        {"2020-2021 season", "2020 2021 season", true},
        {"\u20AC20 or 20\u20AC", "\u20AC20 or 20\u20AC", true},
        {"rates of 5%", "rates of 5\uFF05", false},
        {"3.5% growth", "3.5% growth", true},
        {"no symbols 5", "No symbols 5.", true},
        // A unit one space after the number belongs to it.
        {"a rise of 5 %", "A rise of 5 %.", true},
        {"a rise of 5\u00A0%", "A rise of 5 percent.", false},
        {"a rise of 5 %", "A rise of 5%.", false},
        {"a rise of 5\u00A0%", "A rise of 5 %.", true},
        {"5 apples", "5 apples.", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Policy::preservesNumericSymbols(c.source, c.candidate), c.preserved)
            << c.source << " / " << c.candidate;
}

TEST(TranscriptPolishPolicyGuards, BasicSafety) {
    const std::string source(40, 'a');
    const struct {
        std::string candidate;
        bool safe;
    } cases[] = {
        {"", false},
        {source, true},
        {std::string(200, 'a'), true},   // 2 × 40 + 120
        {std::string(201, 'a'), false},
        {"{" + source + "}", false},
        {source + " 7", true},
    };
    for (const auto& c : cases) EXPECT_EQ(Policy::passesBasicSafety(c.candidate, source), c.safe) << c.candidate.size();
    EXPECT_FALSE(Policy::passesBasicSafety("Version three.", "version 3"));
    // Lengths are counted in characters: 200 accented letters are 400 bytes and still fit.
    std::string accented;
    for (int i = 0; i < 200; ++i) accented += "\u00E9";
    EXPECT_TRUE(Policy::passesBasicSafety(accented, source));
}

TEST(TranscriptPolishPolicyGuards, DetectsNewPresentationMarkup) {
    const struct {
        const char* candidate;
        const char* source;
        bool introduced;
    } cases[] = {
        {"a **bold** move", "a bold move", true},
        {"a __bold__ move", "a bold move", true},
        {"a ~~struck~~ move", "a struck move", true},
        {"```code```", "code", true},
        {"an *odd* one", "an odd one", true},
        {"an _odd_ one", "an odd one", true},
        {"a **bold** move", "a **bold** move", false},
        {"2 * 3 is six", "2 * 3 is six", false},
        {"Plain, capitalized.", "plain capitalized", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Policy::introducesPresentationMarkup(c.candidate, c.source), c.introduced) << c.candidate;
}

}  // namespace
}  // namespace murmurline
