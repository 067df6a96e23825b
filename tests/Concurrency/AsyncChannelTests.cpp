#include "Concurrency/AsyncChannel.h"
#include "Concurrency/JoinHandle.h"
#include "Concurrency/Task.h"
#include "Support/ManualRuntime.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace murmurline {
namespace {

// Reads until the end and returns everything read, or "cancelled" last when stopped.
Task<std::vector<std::string>> drain(AsyncChannel<std::string>* channel) {
    std::vector<std::string> read;
    try {
        while (auto value = co_await channel->receive()) read.push_back(std::move(*value));
    } catch (const CancellationError&) {
        read.push_back("cancelled");
    }
    co_return read;
}

TEST(AsyncChannel, DeliversInOrderAndEndsAfterCloseOnceDrained) {
    ManualRuntime runtime;
    AsyncChannel<std::string> channel;
    EXPECT_TRUE(channel.send("a"));
    auto reader = runtime.start(drain(&channel));
    runtime.runUntilIdle();
    EXPECT_TRUE(channel.send("b"));
    EXPECT_TRUE(channel.send("c"));
    channel.close();
    EXPECT_FALSE(channel.send("after close"));
    channel.close();
    runtime.runUntilIdle();
    ASSERT_TRUE(reader.isDone());
    EXPECT_EQ(reader.result(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(AsyncChannel, CancellingAWaitingReaderKeepsLaterValuesQueued) {
    ManualRuntime runtime;
    AsyncChannel<std::string> channel;
    auto reader = runtime.start(drain(&channel));
    runtime.runUntilIdle();
    reader.cancel();
    runtime.runUntilIdle();
    ASSERT_TRUE(reader.isDone());
    EXPECT_EQ(reader.result(), std::vector<std::string>{"cancelled"});

    channel.send("kept");
    EXPECT_EQ(channel.queuedCount(), 1u);
    channel.close();
    EXPECT_EQ(runtime.run(drain(&channel)), std::vector<std::string>{"kept"});
}

TEST(AsyncChannel, DestroyingTheChannelEndsAWaitingReader) {
    ManualRuntime runtime;
    auto channel = std::make_unique<AsyncChannel<std::string>>();
    channel->send("only");
    auto reader = runtime.start(drain(channel.get()));
    runtime.runUntilIdle();
    channel.reset();
    runtime.runUntilIdle();
    ASSERT_TRUE(reader.isDone());
    EXPECT_EQ(reader.result(), std::vector<std::string>{"only"});
}

}  // namespace
}  // namespace murmurline
