#include "Concurrency/ManualExecutor.h"
#include "Concurrency/Observable.h"

#include <gtest/gtest.h>

#include <vector>

namespace murmurline {
namespace {

TEST(ObservableQueued, DeliversTheCurrentValueThenEverySetOnLaterTurnsInOrder) {
    ManualExecutor loop;
    Observable<int> level(5);
    std::vector<int> heard;
    auto subscription = level.subscribeQueued(loop, [&](const int& v) { heard.push_back(v); });
    level.set(6);
    level.set(6);
    level.set(7);
    EXPECT_TRUE(heard.empty()) << "nothing is delivered inside the turn that set it";
    loop.runUntilIdle();
    EXPECT_EQ(heard, (std::vector<int>{5, 6, 6, 7}));
}

TEST(ObservableQueued, ASubscriberSettingTheValueHearsItOnALaterTurn) {
    ManualExecutor loop;
    Observable<int> count(0);
    std::vector<int> heard;
    auto subscription = count.subscribeQueued(loop, [&](const int& v) {
        heard.push_back(v);
        if (v < 3) count.set(v + 1);
    });
    EXPECT_TRUE(loop.runOne());
    EXPECT_EQ(heard, (std::vector<int>{0}));
    loop.runUntilIdle();
    EXPECT_EQ(heard, (std::vector<int>{0, 1, 2, 3}));
}

TEST(ObservableQueued, ValuesStillQueuedWhenTheSubscriptionEndsAreNotDelivered) {
    ManualExecutor loop;
    std::vector<int> heard;
    Subscription subscription;
    {
        Observable<int> level(1);
        subscription = level.subscribeQueued(loop, [&](const int& v) { heard.push_back(v); });
        level.set(2);
        subscription.reset();
        level.set(3);
        EXPECT_EQ(level.subscriberCount(), 0u);
    }
    loop.runUntilIdle();
    EXPECT_TRUE(heard.empty());
}

TEST(ObservableCoalesced, DeliversOnlyTheLastValueOfEachTurn) {
    ManualExecutor loop;
    Observable<int> level(0);
    std::vector<int> heard;
    auto subscription = level.subscribeCoalesced(loop, [&](const int& v) { heard.push_back(v); });
    loop.runUntilIdle();
    EXPECT_TRUE(heard.empty()) << "subscribing delivers nothing";

    level.set(1);
    level.set(2);
    level.set(3);
    EXPECT_TRUE(heard.empty());
    loop.runUntilIdle();
    EXPECT_EQ(heard, (std::vector<int>{3}));

    loop.post([&] {
        level.set(4);
        level.set(5);
    });
    loop.runUntilIdle();
    level.set(6);
    loop.runUntilIdle();
    EXPECT_EQ(heard, (std::vector<int>{3, 5, 6}));
}

TEST(ObservableCoalesced, ASubscriptionEndedBeforeItsTurnDeliversNothing) {
    ManualExecutor loop;
    Observable<int> level(0);
    std::vector<int> heard;
    auto subscription = level.subscribeCoalesced(loop, [&](const int& v) { heard.push_back(v); });
    level.set(1);
    subscription.reset();
    level.set(2);
    loop.runUntilIdle();
    EXPECT_TRUE(heard.empty());
    EXPECT_EQ(level.subscriberCount(), 0u);
}

}  // namespace
}  // namespace murmurline
