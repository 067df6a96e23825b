#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace murmurline {

class Executor;
class SpellChecker;

// Answers whether a word is a word, through the system spell checker, and remembers every
// answer for the life of the dictionary.
//
// The spell checker lives on the main thread: a question from any other thread is carried
// there and waited for, without holding the cache's lock, so the main thread itself must
// never wait for work that asks this dictionary. Safe to use from several threads at once.
class SpellingDictionary {
public:
    // Runs the job on the main thread and returns once it has run: directly when called on
    // the main thread, otherwise by handing it over and waiting.
    using MainThreadCall = std::function<void(const std::function<void()>&)>;

    // The process-wide dictionary used by the transcript cleanup. Until one is installed it
    // has no checker and therefore no language.
    static std::shared_ptr<SpellingDictionary> shared();
    static void installShared(std::shared_ptr<SpellingDictionary> dictionary);

    // Asks `checker` on `mainExecutor`, which must outlive the dictionary. Without a checker
    // the dictionary has no language.
    SpellingDictionary(std::shared_ptr<SpellChecker> checker, Executor& mainExecutor);
    SpellingDictionary(std::shared_ptr<SpellChecker> checker, MainThreadCall runOnMainThread);

    // The spell-checking language, asked once; absent when the checker reports none, or
    // chooses the language by itself ("Automatic", "Multilingual").
    std::optional<std::string> language();

    // Whether the checker accepts `word`, exactly as written, in `language`.
    bool isWord(std::string_view word, std::string_view language);

    // Whether a spell-checking language is English ("en", "en_US", "en-GB"; letter case as is).
    static bool isEnglish(std::string_view language) { return language.substr(0, 2) == "en"; }

private:
    static constexpr char keySeparator = '\x1F';

    std::shared_ptr<SpellChecker> checker_;
    MainThreadCall runOnMainThread_;

    std::mutex lock_;
    std::map<std::string, bool, std::less<>> cache_;
    std::optional<std::optional<std::string>> cachedLanguage_;
};

}  // namespace murmurline
