#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Support/FakeSpellChecker.h"
#include "Transcription/SpellingDictionary.h"
#include "Transcription/TranscriptCleaner.h"

namespace murmurline {
namespace {

SpellingDictionary dictionaryFor(std::string language) {
    return SpellingDictionary(std::make_shared<FakeSpellChecker>(std::move(language)),
                              [](const std::function<void()>& job) { job(); });
}

struct CleanupCase {
    const char* in;
    const char* out;
};

const CleanupCase englishCases[] = {
        {"Um, so I think", "so I think"},
        {"I was, um, going home", "I was going home"},
        {"That is fine. Uh, next item", "That is fine. next item"},
        {"It was good, um.", "It was good."},
        {"It was good, uhh", "It was good"},
        {"We (uh) left", "We left"},
        {"We ( UMM ) left", "We left"},
        {"Umbrella and uh-huh", "Umbrella and uh-huh"},
        {"drum, um's and \u2019um", "drum, um's and \u2019um"},
        {"Hello , world !", "Hello, world!"},
        {"Wait,, ; then", "Wait, then"},
        {"Done, .", "Done."},
        {"Um.", ""},
        {"  \n\t ", ""},
        {"", ""},
        {"Uh uh, um!", ""},
        {"Line one\n\nline   two", "Line one line two"},
        {"; leading mark", "leading mark"},
        {"So um I uh think", "So I think"},
        {"Umm... okay", "... okay"},
        {"I went to the, um, sto, store", "I went to the store"},
        {"\u00C9t\u00E9, um, chaud", "\u00C9t\u00E9 chaud"},
        {"\U0001F600 \U0001F44D", ""},
};

TEST(TranscriptCleaner, RemovesFillersAndRepairsPunctuation) {
    auto english = dictionaryFor("en_US");
    for (const auto& c : englishCases) EXPECT_EQ(TranscriptCleaner::clean(c.in, english), c.out) << c.in;
}

// The live path cleans a text that was cleaned already; it must come out as the batch path
// gives it, so a second cleanup changes nothing.
TEST(TranscriptCleaner, CleaningTwiceChangesNothing) {
    auto english = dictionaryFor("en_US");
    std::vector<std::string> texts;
    for (const auto& c : englishCases) texts.emplace_back(c.in);
    for (const char* text : {"st sto store", "go to the s st store", "I w, wa, want it", "Um, um, so", "a, um. b",
                             "(um) (uh) fine", "th, um, the end", "We, uh, ; , left"})
        texts.emplace_back(text);
    const char* pieces[] = {"um", "Uh", "umm", "uhh", "so", "the", "sto", "store", "st", "s", "w", "want", "wa",
                            ",", ".", ";", ":", "!", "?", "...", "(uh)", "(", ")", "\n", "  ", "I", "it", "go", "t"};
    std::mt19937 random(1216);
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        const int length = 1 + int(random() % 12);
        for (int i = 0; i < length; ++i) {
            if (random() % 3) text += ' ';
            text += pieces[random() % std::size(pieces)];
        }
        texts.push_back(text);
    }
    for (const auto& text : texts) {
        const std::string once = TranscriptCleaner::clean(text, english);
        EXPECT_EQ(TranscriptCleaner::clean(once, english), once) << "from \"" << text << "\"";
    }
}

TEST(TranscriptCleaner, TreatsUmAsAFillerOnlyInEnglish) {
    const struct {
        const char* language;
        const char* in;
        const char* out;
    } cases[] = {
        {"de_DE", "Wir treffen uns um acht Uhr.", "Wir treffen uns um acht Uhr."},
        {"pt_BR", "Eu tenho um carro.", "Eu tenho um carro."},
        {"pt_BR", "Um carro, uh, chegou.", "Um carro chegou."},
        {"de_DE", "Uhh, wir gehen um acht.", "wir gehen um acht."},
        // Only the bare word is one; a lengthened um is a filler in every language.
        {"de_DE", "Ich glaube, das ist, umm, eine gute Idee.", "Ich glaube, das ist eine gute Idee."},
        {"pt_BR", "Eu acho que, umm, vou amanhã.", "Eu acho que vou amanhã."},
        {"de_DE", "Ummm um acht.", "um acht."},
        {"pt_PT", "Tenho um (UMM) carro.", "Tenho um carro."},
        {"en_US", "Wir treffen uns um acht Uhr.", "Wir treffen uns acht Uhr."},
        {"en-GB", "Um, yes", "yes"},
        {"", "Um, yes", "yes"},             // no language: the English fillers
        {"Automatic", "Um, yes", "yes"},
    };
    for (const auto& c : cases) {
        auto dictionary = dictionaryFor(c.language);
        EXPECT_EQ(TranscriptCleaner::clean(c.in, dictionary), c.out) << c.language << ": " << c.in;
    }
}

TEST(TranscriptCleaner, WithoutAnInstalledCheckerUsesEnglishFillersAndKeepsFragments) {
    EXPECT_EQ(TranscriptCleaner::clean("Um, the sto, store"), "the sto, store");
}

}  // namespace
}  // namespace murmurline
