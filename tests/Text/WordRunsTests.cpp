#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Text/WordRuns.h"

namespace murmurline {
namespace {

std::vector<std::string> normalizedWords(std::string_view text) {
    std::vector<std::string> out;
    for (const auto& run : WordRuns::in(text)) out.push_back(run.normalized);
    return out;
}

TEST(WordRuns, FindsMaximalRunsOfLettersAndNumbers) {
    const struct {
        const char* text;
        std::vector<std::string> words;
    } cases[] = {
        {"Hello, World!", {"hello", "world"}},
        {"don't re-do it", {"don", "t", "re", "do", "it"}},
        {"3.5 million", {"3", "5", "million"}},
        {"Caf\u00C9 na\u0131\u0308ve", {"caf\u00E9", "na\u0131\u0308ve"}},
        {"\u4F60\u597D\u3002\u4E16\u754C", {"\u4F60\u597D", "\u4E16\u754C"}},
        {"Das kostet 5 \u20AC.", {"das", "kostet", "5"}},
        {"\U0001F44D\U0001F3FD great", {"great"}},
        {"... !!", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalizedWords(c.text), c.words) << c.text;
        EXPECT_EQ(WordRuns::count(c.text), c.words.size()) << c.text;
    }
}

TEST(WordRuns, ReportsByteRangesOnCharacterBoundaries) {
    const std::string text = "\u00BFQu\u00E9 e\u0301s?";
    const auto runs = WordRuns::in(text);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].range.of(text), "Qu\u00E9");
    EXPECT_EQ(runs[1].range.of(text), "e\u0301s");
    EXPECT_EQ(runs[1].normalized, "e\u0301s");
}

}  // namespace
}  // namespace murmurline
