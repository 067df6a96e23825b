#include <gtest/gtest.h>

#include <memory>

#include "Platform/Linux/HunspellSpellChecker.h"
#include "Transcription/SpellingDictionary.h"
#include "Transcription/TranscriptCleaner.h"

namespace murmurline {
namespace {

// The cleanup against the American English dictionary that the system installs.
TEST(TranscriptCleanerWithSystemDictionary, RemovesFalseStartsThatAreNotWords) {
    auto checker = std::make_shared<HunspellSpellChecker>(HunspellSpellChecker::systemDictionaryFolders(), "en_US.UTF-8");
    ASSERT_EQ(checker->language(), "en_US") << "hunspell-en-us is not installed";
    SpellingDictionary dictionary(checker, [](const std::function<void()>& job) { job(); });
    const struct { const char* in; const char* out; } cases[] = {
        {"I went to the sto, store", "I went to the store"},
        {"I want to be better", "I want to be better"},
        {"Wh what time is it?", "what time is it?"},
        {"Un unbelievable!", "unbelievable!"},
        {"Um, we chose plan B, but uh it failed.", "we chose plan B, but it failed."},
        {"Take vitamin C. Consider it.", "Take vitamin C. Consider it."},
    };
    for (const auto& c : cases) EXPECT_EQ(TranscriptCleaner::clean(c.in, dictionary), c.out) << c.in;
}

}  // namespace
}  // namespace murmurline
