/*
 * Tests the choice of a dictionary from a locale and the checking of words against it. The fixture
 * writes tiny dictionaries into a temporary folder, which makes language choice and text encoding
 * predictable. A last test uses the dictionary installed on the system and fails early if there is
 * none for American English.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Platform/Linux/HunspellSpellChecker.h"
#include "Support/TemporaryFolder.h"

namespace murmurline {
namespace {

namespace fs = std::filesystem;

class HunspellDictionaryFolder : public ::testing::Test {
protected:
    // A dictionary is a pair of files: the .aff names the encoding, the .dic starts with a word
    // count. The words are written byte for byte, so the caller must supply them in the encoding
    // it names.
    void write(const std::string& name, const std::string& encoding, const std::string& words, int count) {
        std::ofstream(folder_ / (name + ".aff")) << "SET " << encoding << "\n";
        std::ofstream(folder_ / (name + ".dic")) << count << "\n" << words;
    }

    TemporaryFolder temporary_;
    // Must stay declared after temporary_, since members are initialised in that order.
    const fs::path folder_ = temporary_.path();
};

TEST_F(HunspellDictionaryFolder, PicksTheLanguageFromTheLocale) {
    write("de_DE", "UTF-8", "hallo\n", 1);
    write("de_CH", "UTF-8", "hallo\n", 1);
    write("pt_BR", "UTF-8", "carro\n", 1);
    write("en_US", "UTF-8", "hello\n", 1);
    std::ofstream(folder_ / "fr_FR.aff") << "SET UTF-8\n";  // no word list: not a dictionary
    const struct { const char* locale; const char* language; } cases[] = {
        {"de_DE.UTF-8", "de_DE"}, {"de_AT.UTF-8@euro", "de_CH"}, {"pt_BR", "pt_BR"},
        {"fr_FR.UTF-8", ""},      {"C.UTF-8", "en_US"},          {"POSIX", "en_US"}, {"", "en_US"},
    };
    // An exact match wins. de_AT has none and gets another German dictionary, but French without a
    // usable one gets nothing rather than English. Only "C", "POSIX" and an empty locale lead to
    // en_US.
    for (const auto& c : cases) EXPECT_EQ(HunspellSpellChecker({folder_}, c.locale).language(), c.language) << c.locale;

    fs::remove(folder_ / "en_US.aff");
    EXPECT_EQ(HunspellSpellChecker({folder_}, "C").language(), "");
}

TEST_F(HunspellDictionaryFolder, ChecksWordsInTheDictionarysOwnEncoding) {
    // The literal is split before the "e" because a hex escape would otherwise take it in as
    // another digit.
    write("de_DE", "UTF-8", "hallo\nStra\xC3\x9F" "e\n", 2);
    write("fr_FR", "ISO8859-1", "caf\xE9\n", 1);  // Latin-1 on disk
    HunspellSpellChecker checker({folder_}, "de_DE.UTF-8");
    EXPECT_TRUE(checker.isCorrectlySpelled("hallo", "de_DE"));
    EXPECT_TRUE(checker.isCorrectlySpelled("Stra\u00DFe", "de_DE"));
    EXPECT_FALSE(checker.isCorrectlySpelled("hal", "de_DE"));
    // The caller passes UTF-8 in either case; here it has to match the single byte E9 in the file.
    // The language is named per call, so a checker created for German also answers for French.
    EXPECT_TRUE(checker.isCorrectlySpelled("caf\u00E9", "fr_FR"));
    EXPECT_FALSE(checker.isCorrectlySpelled("caf", "fr_FR"));
    EXPECT_FALSE(checker.isCorrectlySpelled("\u4F60", "fr_FR"));  // Latin-1 cannot write it
    EXPECT_TRUE(checker.isCorrectlySpelled("anything", "xx_XX"));   // no dictionary, nothing misspelled
}

TEST(HunspellSpellChecker, AmericanEnglishSystemDictionary) {
    HunspellSpellChecker checker(HunspellSpellChecker::systemDictionaryFolders(), "en_US.UTF-8");
    ASSERT_EQ(checker.language(), "en_US") << "hunspell-en-us is not installed";
    // Includes short fragments of words, which must count as misspelled, and a typographic
    // apostrophe in "don't".
    const struct { const char* word; bool spelled; } cases[] = {
        {"store", true}, {"sto", false}, {"be", true}, {"wh", false}, {"Wh", false},
        {"un", false},   {"the", true},  {"don\u2019t", true},
    };
    for (const auto& c : cases) EXPECT_EQ(checker.isCorrectlySpelled(c.word, "en_US"), c.spelled) << c.word;
}

}  // namespace
}  // namespace murmurline
