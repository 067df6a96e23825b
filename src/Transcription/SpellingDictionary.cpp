#include "Transcription/SpellingDictionary.h"

#include "Concurrency/CallAndWait.h"
#include "Concurrency/Executor.h"
#include "Platform/SpellChecker.h"
#include "Text/Unicode.h"

namespace murmurline {
namespace {

std::mutex sharedLock;
std::shared_ptr<SpellingDictionary>& sharedSlot() {
    static std::shared_ptr<SpellingDictionary> slot =
        std::make_shared<SpellingDictionary>(nullptr, [](const std::function<void()>& job) { job(); });
    return slot;
}

}  // namespace

std::shared_ptr<SpellingDictionary> SpellingDictionary::shared() {
    const std::lock_guard guard(sharedLock);
    return sharedSlot();
}

void SpellingDictionary::installShared(std::shared_ptr<SpellingDictionary> dictionary) {
    const std::lock_guard guard(sharedLock);
    sharedSlot() = std::move(dictionary);
}

SpellingDictionary::SpellingDictionary(std::shared_ptr<SpellChecker> checker, Executor& mainExecutor)
    : SpellingDictionary(std::move(checker), [&mainExecutor](const std::function<void()>& job) {
          callAndWait(mainExecutor, [&job] { job(); });
      }) {}

SpellingDictionary::SpellingDictionary(std::shared_ptr<SpellChecker> checker, MainThreadCall runOnMainThread)
    : checker_(std::move(checker)), runOnMainThread_(std::move(runOnMainThread)) {}

std::optional<std::string> SpellingDictionary::language() {
    {
        const std::lock_guard guard(lock_);
        if (cachedLanguage_) return *cachedLanguage_;
    }
    std::string answer;
    try {
        if (checker_) runOnMainThread_([&] { answer = checker_->language(); });
    } catch (...) {
        // The main loop is gone (the process is shutting down): no language this time, and
        // nothing remembered.
        return std::nullopt;
    }

    std::optional<std::string> determined;
    const std::string lower = Unicode::lowercased(answer);
    if (!answer.empty() && lower != "multilingual" && lower != "automatic") determined = answer;

    const std::lock_guard guard(lock_);
    cachedLanguage_ = determined;
    return determined;
}

bool SpellingDictionary::isWord(std::string_view word, std::string_view language) {
    std::string key;
    key.reserve(language.size() + 1 + word.size());
    key.append(language).push_back(keySeparator);
    key.append(word);
    {
        const std::lock_guard guard(lock_);
        if (const auto cached = cache_.find(key); cached != cache_.end()) return cached->second;
    }
    bool accepted = false;
    try {
        if (checker_) runOnMainThread_([&] { accepted = checker_->isCorrectlySpelled(word, language); });
    } catch (...) {
        // Without an answer the word counts as a word, which leaves the text as it is.
        return true;
    }

    const std::lock_guard guard(lock_);
    cache_[std::move(key)] = accepted;
    return accepted;
}

}  // namespace murmurline
