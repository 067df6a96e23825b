#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Support/FakeSpellChecker.h"
#include "Transcription/PartialWordRetryCleaner.h"
#include "Transcription/SpellingDictionary.h"

namespace murmurline {
namespace {

SpellingDictionary::MainThreadCall onThisThread() {
    return [](const std::function<void()>& job) { job(); };
}

struct Checked {
    std::shared_ptr<FakeSpellChecker> checker;
    SpellingDictionary dictionary;

    explicit Checked(std::string language, std::set<std::string, std::less<>> words = {"be", "Be", "the", "un"})
        : checker(std::make_shared<FakeSpellChecker>(std::move(language), std::move(words))),
          dictionary(checker, onThisThread()) {}

    std::string removing(std::string_view text) { return PartialWordRetryCleaner::removingRetries(text, dictionary); }
};

TEST(PartialWordRetryCleaner, RemovesFragmentsBeforeTheirFullWord) {
    Checked english("en_US", {"be"});
    const struct { const char* in; const char* out; } cases[] = {
        {"I went to the sto, store", "I went to the store"},
        {"I went to the sto. store", "I went to the store"},
        {"The the cat", "The the cat"},
        {"I want to be better", "I want to be better"},
        {"Go to the s store", "Go to the store"},
        {"I i-pad and A apple", "I i-pad and A apple"},
        {"Wh what", "what"},
        {"Don\u2019t do don't touch", "Don\u2019t do don't touch"},
        {"Un unbelievable!", "unbelievable!"},
        {"12 123", "12 123"},
        {"a1 a12 a123", "a1 a12 a123"},
        {"sto; store and sto - store", "sto; store and sto - store"},
        {"re-st restart", "re-st restart"},
        {"st sto store", "st store"},            // only the fragment directly before goes
        {"ca cafe\u0301 and caf\u00E9", "cafe\u0301 and caf\u00E9"},
        {"Ele\u0301 ele\u0301phant", "ele\u0301phant"},
        {"e\u0301 ele\u0301phant", "e\u0301 ele\u0301phant"},  // different first character
        {"go to the st\u00F6 st\u00F6re", "go to the st\u00F6re"},
    };
    for (const auto& c : cases) EXPECT_EQ(english.removing(c.in), c.out) << c.in;
}

TEST(PartialWordRetryCleaner, KeepsLetterNamesAndInitials) {
    Checked english("en_US");
    const struct { const char* in; const char* out; } cases[] = {
        {"We chose plan B, but it failed.", "We chose plan B, but it failed."},
        {"Take vitamin C. Consider it.", "Take vitamin C. Consider it."},
        {"Ask J. Jones", "Ask J. Jones"},
        {"J. Jones called", "J. Jones called"},
        // Only capitals stand for letters: a lower-case one before a period is a false start.
        {"the s. store", "the store"},
        {"a t... table", "a table"},
        {"from h. home", "from home"},
        {"We chose plan b, but it failed.", "We chose plan but it failed."},
        {"I w, want to go", "I want to go"},
        {"W want to go.", "want to go."},
        {"Fine. W want to go.", "Fine. want to go."},
        {"\u201CW want to go,\u201D she said.", "\u201Cwant to go,\u201D she said."},
    };
    for (const auto& c : cases) EXPECT_EQ(english.removing(c.in), c.out) << c.in;
}

TEST(PartialWordRetryCleaner, OneLetterFragmentsGoOnlyInEnglish) {
    const struct { const char* language; const char* in; const char* out; } cases[] = {
        {"en", "Go to the s store", "Go to the store"},
        {"en-GB", "Go to the s store", "Go to the store"},
        {"de_DE", "Go to the s store", "Go to the s store"},
        {"EN_us", "Go to the s store", "Go to the s store"},
        {"de_DE", "Ich ging zum Sup Supermarkt", "Ich ging zum Supermarkt"},
    };
    for (const auto& c : cases) EXPECT_EQ(Checked(c.language).removing(c.in), c.out) << c.language << ": " << c.in;
}

TEST(PartialWordRetryCleaner, LeavesTheTextAloneWithoutALanguage) {
    for (const char* language : {"", "Automatic", "multilingual", "MULTILINGUAL"}) {
        Checked checked(language);
        EXPECT_EQ(checked.removing("I went to the sto, store"), "I went to the sto, store") << language;
        EXPECT_TRUE(checked.checker->askedWords().empty()) << language;
    }
}

TEST(PartialWordRetryCleaner, AsksTheCheckerOncePerWordAsWritten) {
    Checked english("en_US");
    EXPECT_EQ(english.removing("Wh what and wh what"), "what and what");
    EXPECT_EQ(english.removing("Wh what"), "what");
    EXPECT_EQ(english.checker->askedWords(), (std::vector<std::string>{"wh", "Wh"}));
    EXPECT_EQ(english.checker->languageQuestionCount(), 1u);
    for (const auto& question : english.checker->questions()) EXPECT_EQ(question.language, "en_US");
}

TEST(PartialWordRetryCleaner, AsksNothingForOneWordOrOneLetterFragments) {
    Checked english("en_US");
    EXPECT_EQ(english.removing("store"), "store");
    EXPECT_EQ(english.checker->languageQuestionCount(), 0u);
    EXPECT_EQ(english.removing("the s store"), "the store");
    EXPECT_TRUE(english.checker->askedWords().empty());
}

TEST(PartialWordRetryCleaner, FindsAttachedWords) {
    const struct {
        const char* before;
        const char* word;
        const char* after;
        bool attached;
    } cases[] = {
        {"don'", "t", "", true},      {"", "don", "'t", true},     {"rock\u2019", "n", "", true},
        {"", "rock", "\u2019n", true}, {"re-", "do", "", true},     {"", "re", "-do", true},
        {"a\u2010", "b", "", true},   {"a\u2011", "b", "", true},  {"1\u2013", "2", "", true},
        {"e.", "g", "", true},        {"", "a", "\u2010b", false}, {"x ", "y", "", false},
        {"(", "word", ")", false},    {"", "word", ".", false},    {"\u2014", "word", "", false},
    };
    for (const auto& c : cases) {
        const std::string before = c.before;
        const std::string word = c.word;
        const std::string text = before + word + c.after;
        EXPECT_EQ(PartialWordRetryCleaner::isAttached({before.size(), before.size() + word.size()}, text), c.attached)
            << text << " / " << word;
    }
}

}  // namespace
}  // namespace murmurline
