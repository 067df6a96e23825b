#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Concurrency/CallAndWait.h"
#include "Concurrency/ThreadPool.h"
#include "Support/FakeSpellChecker.h"
#include "Transcription/SpellingDictionary.h"
#include "Transcription/TranscriptCleaner.h"

namespace murmurline {
namespace {

TEST(SpellingDictionaryStress, AsksTheCheckerOnlyOnTheMainThreadAndOncePerWord) {
    ThreadPool main(1);  // plays the main thread
    const std::thread::id mainThread = callAndWait(main, [] { return std::this_thread::get_id(); });
    auto checker = std::make_shared<FakeSpellChecker>("en_US");
    SpellingDictionary dictionary(checker, main);

    const std::vector<std::string> texts = {"Wh what now", "Sto store it", "Bl blue sky", "Gre green tea"};
    std::vector<std::thread> workers;
    std::vector<std::string> results(8 * texts.size());
    for (std::size_t w = 0; w < 8; ++w) {
        workers.emplace_back([&, w] {
            for (std::size_t t = 0; t < texts.size(); ++t)
                results[w * texts.size() + t] = TranscriptCleaner::clean(texts[t], dictionary);
        });
    }
    for (auto& worker : workers) worker.join();

    for (std::size_t i = 0; i < results.size(); ++i) {
        const std::string expected = texts[i % texts.size()].substr(texts[i % texts.size()].find(' ') + 1);
        EXPECT_EQ(results[i], expected);
    }
    EXPECT_GE(checker->languageQuestionCount(), 1u);
    for (const auto& question : checker->questions()) EXPECT_EQ(question.thread, mainThread) << question.word;
    // Racing threads may both ask for one uncached word; afterwards every answer is cached.
    const std::size_t asked = checker->questions().size();
    EXPECT_GE(asked, texts.size());
    TranscriptCleaner::clean("Wh what now", dictionary);
    EXPECT_EQ(checker->questions().size(), asked);
}

TEST(SpellingDictionaryStress, DoesNotHoldItsLockWhileTheMainThreadAnswers) {
    ThreadPool main(1);
    auto checker = std::make_shared<FakeSpellChecker>("en_US", std::set<std::string, std::less<>>{"cached"});
    std::shared_ptr<SpellingDictionary> dictionary;
    std::atomic<bool> probing = false;
    std::atomic<int> readersThatGotThrough = 0;
    std::atomic<int> probes = 0;
    dictionary = std::make_shared<SpellingDictionary>(checker, [&](const std::function<void()>& job) {
        callAndWait(main, [&] {
            if (probing) {
                // While a worker waits for this answer, another thread must be able to read
                // the cache; it could not if the worker held the lock across the wait. The
                // reader is detached so that a held lock fails the test instead of hanging it.
                ++probes;
                auto answered = std::make_shared<std::promise<bool>>();
                auto future = answered->get_future();
                std::thread([answered, keep = dictionary] { answered->set_value(keep->isWord("cached", "en_US")); }).detach();
                if (future.wait_for(std::chrono::seconds(10)) == std::future_status::ready && future.get())
                    ++readersThatGotThrough;
            }
            job();
        });
    });
    ASSERT_TRUE(dictionary->isWord("cached", "en_US"));
    probing = true;
    std::thread([&] { dictionary->language(); }).join();
    std::thread([&] { EXPECT_FALSE(dictionary->isWord("fresh", "en_US")); }).join();
    EXPECT_EQ(probes.load(), 2);
    EXPECT_EQ(readersThatGotThrough.load(), 2);
}

}  // namespace
}  // namespace murmurline
