#include "Platform/Linux/HunspellSpellChecker.h"

#include <hunspell.hxx>
#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <system_error>

namespace murmurline {
namespace {

// "de_DE.UTF-8@euro" → "de_DE"; C and POSIX name no language.
std::string languageOfLocale(std::string_view locale) {
    const std::size_t cut = locale.find_first_of(".@");
    std::string name(locale.substr(0, cut));
    if (name == "C" || name == "POSIX") return {};
    return name;
}

bool isUtf8(std::string_view encoding) {
    std::string lower;
    for (char c : encoding)
        if (c != '-' && c != '_') lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return lower == "utf8";
}

// The word in the dictionary's own encoding; nullopt when that encoding cannot write it.
std::optional<std::string> convertFromUtf8(std::string_view word, const std::string& encoding) {
    iconv_t converter = iconv_open(encoding.c_str(), "UTF-8");
    if (converter == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string input(word);
    std::string output(word.size() * 4 + 4, '\0');
    char* in = input.data();
    std::size_t inLeft = input.size();
    char* out = output.data();
    std::size_t outLeft = output.size();
    const std::size_t result = iconv(converter, &in, &inLeft, &out, &outLeft);
    iconv_close(converter);
    if (result == static_cast<std::size_t>(-1) || inLeft != 0) return std::nullopt;
    output.resize(output.size() - outLeft);
    return output;
}

}  // namespace

struct HunspellSpellChecker::Dictionary {
    std::unique_ptr<Hunspell> hunspell;
    std::string encoding;
};

std::vector<std::filesystem::path> HunspellSpellChecker::systemDictionaryFolders() {
    std::vector<std::filesystem::path> folders;
    if (const char* dicpath = std::getenv("DICPATH"); dicpath != nullptr && *dicpath != '\0') {
        std::string_view rest(dicpath);
        while (!rest.empty()) {
            const std::size_t colon = rest.find(':');
            if (colon != 0) folders.emplace_back(std::string(rest.substr(0, colon)));
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    for (const char* folder : {"/usr/share/hunspell", "/usr/share/myspell", "/usr/share/myspell/dicts"})
        folders.emplace_back(folder);
    return folders;
}

std::string HunspellSpellChecker::userLocale() {
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (const char* value = std::getenv(variable); value != nullptr && *value != '\0') return value;
    }
    return {};
}

HunspellSpellChecker::HunspellSpellChecker(std::vector<std::filesystem::path> dictionaryFolders, std::string locale)
    : folders_(std::move(dictionaryFolders)), locale_(std::move(locale)) {}

HunspellSpellChecker::HunspellSpellChecker() : HunspellSpellChecker(systemDictionaryFolders(), userLocale()) {}

HunspellSpellChecker::~HunspellSpellChecker() = default;

std::optional<std::filesystem::path> HunspellSpellChecker::pathOf(std::string_view name, std::string_view extension) const {
    for (const auto& folder : folders_) {
        std::error_code error;
        auto path = folder / (std::string(name) + std::string(extension));
        if (std::filesystem::is_regular_file(path, error)) return path;
    }
    return std::nullopt;
}

std::vector<std::string> HunspellSpellChecker::availableDictionaries() const {
    std::set<std::string> names;
    for (const auto& folder : folders_) {
        std::error_code error;
        for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
            if (entry->path().extension() != ".aff") continue;
            const std::string name = entry->path().stem().string();
            if (pathOf(name, ".dic")) names.insert(name);
        }
    }
    return {names.begin(), names.end()};
}

std::string HunspellSpellChecker::language() {
    const auto available = availableDictionaries();
    const auto has = [&](std::string_view name) {
        return std::find(available.begin(), available.end(), name) != available.end();
    };
    const std::string wanted = languageOfLocale(locale_);
    if (wanted.empty()) return has(languageWithoutLocale) ? std::string(languageWithoutLocale) : std::string();
    if (has(wanted)) return wanted;
    const std::string base = wanted.substr(0, wanted.find('_'));
    if (has(base)) return base;
    for (const auto& name : available)
        if (name.rfind(base + "_", 0) == 0) return name;
    return {};
}

HunspellSpellChecker::Dictionary* HunspellSpellChecker::dictionaryFor(std::string_view language) {
    if (const auto found = open_.find(language); found != open_.end()) return found->second.get();
    const auto aff = pathOf(language, ".aff");
    const auto dic = pathOf(language, ".dic");
    std::unique_ptr<Dictionary> dictionary;
    if (aff && dic) {
        dictionary = std::make_unique<Dictionary>();
        dictionary->hunspell = std::make_unique<Hunspell>(aff->c_str(), dic->c_str());
        dictionary->encoding = dictionary->hunspell->get_dict_encoding();
    }
    auto* raw = dictionary.get();
    open_.emplace(std::string(language), std::move(dictionary));
    return raw;
}

bool HunspellSpellChecker::isCorrectlySpelled(std::string_view word, std::string_view language) {
    const std::lock_guard guard(lock_);
    Dictionary* dictionary = dictionaryFor(language);
    // Without a dictionary nothing can be called misspelled; answering "a word" keeps every
    // rule that removes non-words from touching the text.
    if (dictionary == nullptr) return true;
    if (isUtf8(dictionary->encoding)) return dictionary->hunspell->spell(std::string(word));
    const auto converted = convertFromUtf8(word, dictionary->encoding);
    return converted && dictionary->hunspell->spell(*converted);
}

}  // namespace murmurline
