#include "Concurrency/Observable.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace murmurline {
namespace {

TEST(Observable, NotifiesSubscribersSynchronouslyInOrderOnEverySet) {
    Observable<int> level(0);
    std::vector<std::string> calls;
    auto first = level.subscribe([&](const int& v) { calls.push_back("first " + std::to_string(v)); });
    auto second = level.subscribe([&](const int& v) { calls.push_back("second " + std::to_string(v)); });
    EXPECT_TRUE(calls.empty()) << "subscribing does not call";
    level.set(3);
    level.set(3);
    EXPECT_EQ(calls, (std::vector<std::string>{"first 3", "second 3", "first 3", "second 3"}));
    EXPECT_EQ(level.value(), 3);
}

TEST(Observable, UnsubscribingInsideANotificationStopsTheRemainingCalls) {
    Observable<int> phase(0);
    std::vector<std::string> calls;
    Subscription second;
    auto first = phase.subscribe([&](const int&) {
        calls.push_back("first");
        second.reset();
    });
    second = phase.subscribe([&](const int&) { calls.push_back("second"); });
    phase.set(1);
    phase.set(2);
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "first"}));
    EXPECT_EQ(phase.subscriberCount(), 1u);
}

TEST(Observable, SetFromASubscriberDeliversEachValueToEverySubscriber) {
    Observable<int> value(0);
    std::vector<int> seenByLater;
    auto bump = value.subscribe([&](const int& v) {
        if (v == 1) value.set(2);
    });
    auto later = value.subscribe([&](const int& v) { seenByLater.push_back(v); });
    value.set(1);
    EXPECT_EQ(value.value(), 2);
    EXPECT_EQ(seenByLater, (std::vector<int>{2, 1}));
}

TEST(Observable, ASubscriptionMayOutliveTheObservable) {
    Subscription kept;
    {
        Observable<std::string> title("Ready");
        kept = title.subscribe([](const std::string&) {});
        EXPECT_TRUE(kept.isActive());
    }
    kept.reset();
    EXPECT_FALSE(kept.isActive());
}

}  // namespace
}  // namespace murmurline
