#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/SpellChecker.h"

class Hunspell;

namespace murmurline {

// The spell checker over hunspell and the dictionaries installed on the system (Debian's
// hunspell-* packages): a dictionary named "de_DE" is the pair de_DE.aff and de_DE.dic in one
// of the dictionary folders.
//
// The spell-checking language follows the user's locale (LC_ALL, LC_MESSAGES, LANG): the
// dictionary of that exact name, else one of the same language. A locale that names no
// language (C, POSIX, unset) checks in American English when that dictionary is there. With
// no dictionary for the user's language there is no spell-checking language at all, so no
// rule applies one language's words to another's.
class HunspellSpellChecker final : public SpellChecker {
public:
    // The folders hunspell's own tools search, $DICPATH first.
    static std::vector<std::filesystem::path> systemDictionaryFolders();
    // The user's locale name from the environment, as "de_DE.UTF-8" or empty.
    static std::string userLocale();

    HunspellSpellChecker(std::vector<std::filesystem::path> dictionaryFolders, std::string locale);
    // Over the system's folders and the user's locale.
    HunspellSpellChecker();
    ~HunspellSpellChecker() override;

    std::string language() override;
    bool isCorrectlySpelled(std::string_view word, std::string_view language) override;

    // The dictionaries found, by name.
    std::vector<std::string> availableDictionaries() const;

    static constexpr std::string_view languageWithoutLocale = "en_US";

private:
    struct Dictionary;
    std::optional<std::filesystem::path> pathOf(std::string_view name, std::string_view extension) const;
    Dictionary* dictionaryFor(std::string_view language);

    std::vector<std::filesystem::path> folders_;
    std::string locale_;
    std::mutex lock_;
    std::map<std::string, std::unique_ptr<Dictionary>, std::less<>> open_;
};

}  // namespace murmurline
