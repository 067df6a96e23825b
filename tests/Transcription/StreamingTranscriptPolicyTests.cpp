#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Text/WordRuns.h"
#include "Transcription/StreamingTranscriptPolicy.h"

namespace murmurline {
namespace {

using Policy = StreamingTranscriptPolicy;
using Texts = std::vector<std::string>;

TEST(StreamingTranscriptPolicy, SplitsIntoSentenceSegments) {
    const struct {
        const char* text;
        Texts segments;
    } cases[] = {
        {"One. Two! Three", {"One.", "Two!", "Three"}},
        {"One.Two", {"One.Two"}},
        {"  He said \u201Cyes.\u201D Then we left.  ", {"He said \u201Cyes.\u201D", "Then we left."}},
        {"Hi?! Next", {"Hi?!", "Next"}},
        {"It costs 3.5 million.", {"It costs 3.5 million."}},
        {"Use e.g. this", {"Use e.g.", "this"}},
        {"Really (yes.) No\u2026 Wait\uFF01 \u597D\u3002", {"Really (yes.)", "No\u2026", "Wait\uFF01", "\u597D\u3002"}},
        {"Das kostet 5 \u20AC. Gut.", {"Das kostet 5 \u20AC.", "Gut."}},
        {"So I was thinking \u2026 then no.", {"So I was thinking \u2026", "then no."}},
        {"One,\nTwo;\tThree: four", {"One,\nTwo;\tThree: four"}},
        {"\u4F60\u597D\u3002\u4E16\u754C", {"\u4F60\u597D\u3002\u4E16\u754C"}},  // an end needs white space after it
        {"   ", {}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(Policy::sentenceSegments(c.text), c.segments) << c.text;
}

TEST(StreamingTranscriptPolicy, MergesShortSentencesIntoTheFollowingOnes) {
    const struct {
        const char* text;
        std::size_t minimumWords;
        Texts groups;
    } cases[] = {
        {"Yes. I think we should go now. Okay.", 4, {"Yes. I think we should go now.", "Okay."}},
        {"A b. C d. E f g h.", 4, {"A b. C d.", "E f g h."}},
        {"One two three four. Five.", 4, {"One two three four.", "Five."}},
        {"\U0001F44D. Yes we go now.", 4, {"\U0001F44D. Yes we go now."}},
        {"", 4, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(Policy::sentenceSegments(c.text, c.minimumWords), c.groups) << c.text;
}

TEST(StreamingTranscriptPolicy, TellsWhetherATextEndsASentence) {
    const struct { const char* text; bool ends; } cases[] = {
        {"Done.\u201D", true}, {"(Really?)", true}, {"Done,", false}, {"", false}, {" \n", false},
        {"Wait\u2026  ", true}, {"Das kostet 5 \u20AC.", true}, {"\u00BB\u203A", false}, {"Go!\"')]}", true},
    };
    for (const auto& c : cases) EXPECT_EQ(Policy::endsAtStrongBoundary(c.text), c.ends) << c.text;
}

TEST(StreamingTranscriptPolicy, FindsStrongBoundariesAfterWords) {
    const struct {
        const char* text;
        const char* afterPrefix;  // the boundary is asked just after this prefix of the text
        bool boundary;
    } cases[] = {
        {"in word. Next", "in word", true},
        {"the last word", "the last word", true},
        {"in word, next", "in word", false},
        {"word next", "word", false},
        {"3.5 million", "3", false},
        {"e.g. this", "e", false},
        {"e.g. this", "e.g", true},
        {"Hi?! Next", "Hi", true},
        {"He said \u201Cyes.\u201D Then", "He said \u201Cyes", true},
        {"word!, next", "word", false},
        {"word.- next", "word", false},
        {"Das kostet 5 \u20AC. Gut", "Das kostet 5", true},
        {"It was great \U0001F44D\U0001F3FD. Next", "It was great", true},
        {"So I was thinking \u2026 then", "So I was thinking", true},
        {"Wait . . . then", "Wait", true},
        {"A symbol \u20AC then", "A symbol", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Policy::hasStrongBoundary(std::string_view(c.afterPrefix).size(), c.text), c.boundary)
            << c.text << " after " << c.afterPrefix;
}

// The segmentation and the boundary test must agree: a word ends a sentence exactly when a
// sentence end lies between it and the next word.
TEST(StreamingTranscriptPolicy, BoundaryTestAgreesWithSentenceEnds) {
    const char* texts[] = {
        "Das kostet 5 \u20AC. Wir gehen. Dann \u20AC5 mehr!",
        "It was great \U0001F44D. Next one \U0001F600 here . Then",
        "So I was thinking \u2026 then \u201Cno.\u201D (Right?) Ok",
        "word!, next word.- and 3.5 e.g. this. \u00BFQu\u00E9? Bien.",
    };
    for (const std::string text : texts) {
        const auto ends = Policy::sentenceEnds(text);
        const auto words = WordRuns::in(text);
        for (std::size_t k = 0; k + 1 < words.size(); ++k) {
            bool endBetween = false;
            for (const std::size_t end : ends)
                endBetween |= end > words[k].range.end && end <= words[k + 1].range.begin;
            EXPECT_EQ(Policy::hasStrongBoundary(words[k].range.end, text), endBetween)
                << text << " after " << words[k].normalized;
        }
    }
}

TEST(StreamingTranscriptPolicy, CommitsThePrefixThatEnoughWordsFollow) {
    const struct {
        const char* text;
        std::size_t trailing;
        const char* prefix;
    } cases[] = {
        {"First one. Second one. And then we", 3, "First one. Second one."},
        {"First one. Second one. And", 3, "First one."},
        {"No sentence end at all here", 3, ""},
        {"Only. Two words", 3, ""},
        {"Das kostet 5 \u20AC. Wir gehen jetzt los", 3, "Das kostet 5 \u20AC."},
        {"  One. Two three four  ", 3, "One."},
        {"", 3, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(Policy::committedSentencePrefix(c.text, c.trailing), c.prefix) << c.text;
}

TEST(StreamingTranscriptPolicy, SlicesContextAtWordBoundaries) {
    const std::string unbroken(400, 'x');
    EXPECT_EQ(Policy::contextSlice(unbroken, true), std::string(320, 'x'));
    EXPECT_EQ(Policy::contextSlice(unbroken, false), std::string(320, 'x'));

    const std::string short319 = "  " + std::string(319, 'y') + "\n";
    EXPECT_EQ(Policy::contextSlice(short319, true), std::string(319, 'y'));

    // 330 characters of "abcd " words: the slice drops the word the limit cuts.
    std::string words;
    while (words.size() < 330) words += "abcd ";
    const std::string trimmedWords = words.substr(0, words.size() - 1);
    const std::string fromEnd = Policy::contextSlice(trimmedWords, true);
    const std::string fromStart = Policy::contextSlice(trimmedWords, false);
    EXPECT_LE(fromEnd.size(), 320u);
    EXPECT_EQ(fromEnd.substr(0, 5), "abcd ");
    EXPECT_EQ(trimmedWords.substr(trimmedWords.size() - fromEnd.size()), fromEnd);
    EXPECT_EQ(fromStart.substr(fromStart.size() - 4), "abcd");
    EXPECT_EQ(trimmedWords.substr(0, fromStart.size()), fromStart);

    // Characters, not bytes: 400 accented letters written with combining marks.
    std::string accented;
    for (int i = 0; i < 400; ++i) accented += "e\u0301";
    EXPECT_EQ(Policy::contextSlice(accented, true).size(), 320u * 3);
}

}  // namespace
}  // namespace murmurline
