#include <gtest/gtest.h>

#include "Text/Regex.h"

namespace murmurline {
namespace {

TEST(Regex, ReplacesWithUnicodeClassesLookAroundAndGroups) {
    const std::string filler = "(?<![\\p{L}\\p{N}'\u2019\\-])(?:um+|uh+)(?![\\p{L}\\p{N}'\u2019\\-])";
    const struct {
        std::string pattern;
        std::string replacement;
        std::string in;
        std::string out;
    } cases[] = {
        {filler, "_", "Um, drum umbrella uh-huh UHH \u00E9um", "_, drum umbrella uh-huh _ \u00E9um"},
        {"\\s+([,.;:!?])", "$1", "Hello , world !", "Hello, world!"},
        {"\\s+", " ", "a\u3000\u00A0b\n\nc", "a b c"},
        {"([.!?])\\s*x", "$1 ", "End.x", "End. "},
        {"(a)|(b)", "[$2]", "ab", "[][b]"},
        {"(a)", "$12\\$1", "a", "a2$1"},
        {"caf\u00E9", "X", "CAF\u00C9 caf\u00E9", "CAF\u00C9 X"},
        {"^", ">", "text", ">text"},
    };
    for (const auto& c : cases) {
        const auto regex = Regex::compile(c.pattern, Regex::Option::none);
        ASSERT_TRUE(regex) << c.pattern;
        if (c.pattern == filler) {
            const auto insensitive = Regex::compile(c.pattern, Regex::Option::caseInsensitive);
            ASSERT_TRUE(insensitive);
            EXPECT_EQ(insensitive->replaceAll(c.in, c.replacement), c.out);
        } else {
            EXPECT_EQ(regex->replaceAll(c.in, c.replacement), c.out) << c.pattern;
        }
    }
}

TEST(Regex, CaseInsensitiveMatchingCoversNonAscii) {
    const auto regex = Regex::compile("\u00E9t\u00E9", Regex::Option::caseInsensitive);
    ASSERT_TRUE(regex);
    EXPECT_EQ(regex->replaceAll("\u00C9T\u00C9 \u00E9t\u00E9", "x"), "x x");
}

TEST(Regex, ReportsUtf8ByteOffsets) {
    const std::string text = "\u4F60\u597D \U0001F600 caf\u00E9!";
    const auto regex = Regex::compile("(\\p{L}+)(!)?");
    ASSERT_TRUE(regex);
    const auto matches = regex->allMatches(text);
    ASSERT_EQ(matches.size(), 2u);
    EXPECT_EQ(matches[0].range, (TextRange{0, 6}));
    EXPECT_EQ(matches[0].group(text, 1), "\u4F60\u597D");
    EXPECT_FALSE(matches[0].groups[1].has_value());
    EXPECT_EQ(matches[1].range.of(text), "caf\u00E9!");
    EXPECT_EQ(matches[1].group(text, 2), "!");

    const auto fromSecond = regex->firstMatch(text, matches[0].range.end);
    ASSERT_TRUE(fromSecond);
    EXPECT_EQ(fromSecond->range, matches[1].range);
    EXPECT_FALSE(regex->firstMatch(text, text.size()));
}

TEST(Regex, LookBehindSeesTextBeforeTheSearchStart) {
    const auto regex = Regex::compile("(?<=a)b");
    ASSERT_TRUE(regex);
    const auto match = regex->firstMatch("ab", 1);
    ASSERT_TRUE(match);
    EXPECT_EQ(match->range, (TextRange{1, 2}));
}

TEST(Regex, EmptyMatchesAdvance) {
    const auto regex = Regex::compile("x*");
    ASSERT_TRUE(regex);
    EXPECT_EQ(regex->replaceAll("a\u00E9", "-"), "-a-\u00E9-");
}

TEST(Regex, RejectsPatternsThatDoNotCompile) {
    EXPECT_FALSE(Regex::compile("(unclosed"));
    EXPECT_FALSE(Regex::compile("\\p{NoSuchProperty}"));
    EXPECT_FALSE(Regex::compile("[z-a]"));
}

TEST(Regex, SurvivesIllFormedInput) {
    const auto regex = Regex::compile("b");
    ASSERT_TRUE(regex);
    const std::string text = "a\xFF" "b\xC3";
    const auto match = regex->firstMatch(text);
    ASSERT_TRUE(match);
    EXPECT_EQ(match->range, (TextRange{2, 3}));
    EXPECT_EQ(regex->replaceAll(text, "c"), "a\xFF" "c\xC3");
}

}  // namespace
}  // namespace murmurline
