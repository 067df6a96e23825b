/*
 * Checks the running totals of dictated words and recorded seconds: how words are counted, how
 * time is shown, and how totals are read from and saved to a store. A recording raises both totals
 * at once and tells the subscribers, words first. Without an executor the save happens within the
 * call; with one it is queued, and several recordings can share a single write. Stored or recorded
 * numbers that make no sense must not spoil the totals.
 */
#include "App/Core/UsageStatistics.h"

#include "Concurrency/ManualExecutor.h"
#include "Support/InMemoryDefaultsStore.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace murmurline {
namespace {

TEST(UsageStatistics, CountsRunsOfLettersNumbersAndApostrophes) {
    const struct {
        const char* text;
        std::int64_t words;
    } cases[] = {
        {"it's a test", 3},
        {"don’t stop", 2},
        {"hello, world!", 2},
        {"3.5 kg", 3},
        {"", 0},
        {"?! … —", 0},
        {"' ’ ''", 0},                  // apostrophes alone are punctuation
        {"'tis rock ’n’ roll", 4},
        {"cafe\u0301 nai\u0308ve", 2},  // combining marks stay inside their letter
        {"\u0301", 0},                  // a lone mark is no letter
        {"1\uFE0F\u20E3 done", 2},      // a keycap digit starts with its digit
        {"Ⅷ", 1},
        {"½ cup", 2},
        {"東京に行く", 1},
        {"snake_case-word", 3},
        {"👍 ok", 1},
    };
    // A word is a run that holds at least one letter or number, and other characters end it. So
    // "3.5 kg" gives 3, 5 and kg, and "snake_case-word" gives three words, while the Japanese
    // sentence has no break and counts as one.
    for (const auto& c : cases) EXPECT_EQ(UsageStatistics::wordCount(c.text), c.words) << c.text;
}

TEST(UsageStatistics, FormatsTheRecordedTime) {
    const struct {
        double seconds;
        const char* text;
    } cases[] = {
        {0, "0 min"},     {0.4, "0 min"},       {0.5, "<1 min"},  {59.4, "<1 min"},
        {59.5, "1 min"},  {3599, "59 min"},     {3600, "1h"},     {3659, "1h"},
        {3660, "1h 1m"},  {7530, "2h 5m"},      {360000, "100h"},
    };
    for (const auto& c : cases) {
        InMemoryDefaultsStore store;
        store.setValue(UsageStatistics::totalRecordingDurationKey, c.seconds);
        // Seconds are rounded first and then cut down to whole minutes: 59.5 becomes 60 and shows
        // "1 min", while 3599 is 59 minutes and 59 seconds and shows "59 min". From an hour on,
        // zero minutes are left out: 3659 shows "1h" and 7530, which is 2 h 5 min 30 s, shows "2h
        // 5m".
        EXPECT_EQ(UsageStatistics(store).formattedRecordingDuration(), c.text) << c.seconds;
    }
}

TEST(UsageStatistics, ReadsImplausibleStoredTotalsAsZero) {
    const double infinity = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char* name;
        // An empty optional leaves the key out of the store, which is a different case from
        // storing a zero.
        std::optional<DefaultsStore::Value> words;
        std::optional<DefaultsStore::Value> seconds;
        std::int64_t expectedWords;
        double expectedSeconds;
    } cases[] = {
        {"nothing stored", std::nullopt, std::nullopt, 0, 0},
        {"plain totals", std::int64_t{12}, 95.5, 12, 95.5},
        {"negative", std::int64_t{-5}, -5.0, 0, 0},
        {"texts", std::string("abc"), std::string("abc"), 0, 0},
        {"not a number", nan, nan, 0, 0},
        {"infinite", infinity, infinity, 0, 0},
        {"beyond any lifetime", 1e300, 1e300, 0, 0},
        {"whole numbers of the other kind", 40.0, std::int64_t{60}, 40, 60},
    };
    for (const auto& c : cases) {
        InMemoryDefaultsStore store;
        if (c.words) store.setValue(UsageStatistics::totalWordsKey, *c.words);
        if (c.seconds) store.setValue(UsageStatistics::totalRecordingDurationKey, *c.seconds);
        UsageStatistics statistics(store);
        EXPECT_EQ(*statistics.totalWords, c.expectedWords) << c.name;
        EXPECT_EQ(*statistics.totalRecordingDuration, c.expectedSeconds) << c.name;
        // This choice fits only the totals in the table: 60 and 95.5 both show "1 min" and the
        // rest are zero. A new case of 120 seconds or more would need its own expected text.
        EXPECT_EQ(statistics.formattedRecordingDuration(), c.expectedSeconds >= 60 ? "1 min" : c.expectedSeconds > 0 ? "<1 min" : "0 min")
            << c.name;
    }
}

TEST(UsageStatistics, RecordingAddsPersistsAndNotifiesTheWordsFirst) {
    InMemoryDefaultsStore store;
    UsageStatistics statistics(store);
    std::vector<std::string> heard;
    auto words = statistics.totalWords.subscribe([&](const std::int64_t& v) { heard.push_back("words " + std::to_string(v)); });
    // The cast cuts off the fraction, so the first total of 2.5 is heard as "seconds 2"; adding
    // 1.5 gives exactly 4.
    auto time = statistics.totalRecordingDuration.subscribe(
        [&](const double& v) { heard.push_back("seconds " + std::to_string(static_cast<int>(v))); });

    statistics.record("it's a test", 2.5);
    statistics.record("hello, world!", 1.5);
    EXPECT_EQ(heard, (std::vector<std::string>{"words 3", "seconds 2", "words 5", "seconds 4"}));
    EXPECT_EQ(store.value(UsageStatistics::totalWordsKey), DefaultsStore::Value(std::int64_t{5}));
    EXPECT_EQ(store.value(UsageStatistics::totalRecordingDurationKey), DefaultsStore::Value(4.0));

    // A second object on the same store starts from the saved totals, which shows that they
    // outlive the first one.
    UsageStatistics reopened(store);
    EXPECT_EQ(*reopened.totalWords, 5);
    EXPECT_EQ(*reopened.totalRecordingDuration, 4.0);
}

TEST(UsageStatistics, ImplausibleRecordedDurationsAddNoTimeButTheWords) {
    // 1e300 is finite, so a check for NaN and infinity alone would let it through. The ten seconds
    // stored beforehand show that a refused duration leaves the old total alone instead of
    // resetting it.
    for (const double seconds : {-1.0, std::nan(""), std::numeric_limits<double>::infinity(), 1e300}) {
        InMemoryDefaultsStore store;
        store.setValue(UsageStatistics::totalRecordingDurationKey, 10.0);
        UsageStatistics statistics(store);
        statistics.record("two words", seconds);
        EXPECT_EQ(*statistics.totalWords, 2) << seconds;
        EXPECT_EQ(*statistics.totalRecordingDuration, 10.0) << seconds;
        EXPECT_EQ(store.value(UsageStatistics::totalRecordingDurationKey), DefaultsStore::Value(10.0)) << seconds;
    }
}

TEST(UsageStatistics, TheWordTotalStopsAtTheLargestCount) {
    const std::int64_t largest = std::numeric_limits<std::int64_t>::max();
    InMemoryDefaultsStore store;
    store.setValue(UsageStatistics::totalWordsKey, largest - 1);
    UsageStatistics statistics(store);
    // Three words on top of largest - 1 would overflow a signed integer, which is undefined
    // behaviour in C++, so the total has to be limited before the addition. The second recording
    // starts from the limit itself.
    statistics.record("three more words", 0);
    EXPECT_EQ(*statistics.totalWords, largest);
    statistics.record("again", 0);
    EXPECT_EQ(*statistics.totalWords, largest);
    EXPECT_EQ(store.value(UsageStatistics::totalWordsKey), DefaultsStore::Value(largest));
}

// Each save of the real store syncs the disk, so the totals go in one write, on the writes'
// executor, never in the thread that records.
class SaveCountingStore final : public DefaultsStore {
public:
    std::optional<Value> value(std::string_view key) const override { return store.value(key); }
    bool setValue(std::string_view key, Value value) override {
        saves.push_back({std::string(key)});
        return store.setValue(key, std::move(value));
    }
    bool removeValue(std::string_view key) override { return store.removeValue(key); }
    // Each save is noted as its list of keys, so two single saves would look different from one
    // save of both. The keys are copied before the values are moved on to the store.
    bool setValues(std::vector<std::pair<std::string, Value>> values) override {
        std::vector<std::string> keys;
        for (const auto& [key, value] : values) keys.push_back(key);
        saves.push_back(keys);
        return store.setValues(std::move(values));
    }
    InMemoryDefaultsStore store;
    std::vector<std::vector<std::string>> saves;
};

TEST(UsageStatistics, BothTotalsAreSavedInOneWriteOnTheWritesExecutor) {
    // The order counts, because the saved key lists are compared element by element: words first,
    // then time.
    const std::vector<std::string> both{std::string(UsageStatistics::totalWordsKey),
                                        std::string(UsageStatistics::totalRecordingDurationKey)};
    SaveCountingStore store;
    ManualExecutor writes;
    {
        // The store and the executor are declared outside this block because the statistics use
        // both, even while being destroyed at its end.
        UsageStatistics statistics(store, &writes);
        statistics.record("it's a test", 2.5);
        statistics.record("hello, world!", 1.5);
        EXPECT_EQ(*statistics.totalWords, 5) << "the totals themselves change at once";
        EXPECT_TRUE(store.saves.empty()) << "nothing is saved in the recording thread";
        writes.runUntilIdle();
        // Two recordings were queued, yet one write carries their sums, 3 + 2 words and 2.5 + 1.5
        // seconds.
        EXPECT_EQ(store.saves, std::vector<std::vector<std::string>>{both}) << "the latest totals, once";
        EXPECT_EQ(store.value(UsageStatistics::totalWordsKey), DefaultsStore::Value(std::int64_t{5}));
        EXPECT_EQ(store.value(UsageStatistics::totalRecordingDurationKey), DefaultsStore::Value(4.0));

        // The executor is not run again before the block ends, so this recording is still unsaved
        // when the statistics are destroyed.
        statistics.record("one more", 1.0);
    }
    // The statistics went before their write ran: they saved what was left themselves.
    EXPECT_EQ(store.saves, (std::vector<std::vector<std::string>>{both, both}));
    EXPECT_EQ(store.value(UsageStatistics::totalWordsKey), DefaultsStore::Value(std::int64_t{7}));
    // The queued job outlives the object that queued it, so it must neither touch that object nor
    // write a third time.
    writes.runUntilIdle();
    EXPECT_EQ(store.saves.size(), 2u) << "the late job finds nothing left to write";
}

}  // namespace
}  // namespace murmurline
