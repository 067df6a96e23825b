#include "System/VocalithLog.h"

#include "Support/RecordingSystemLog.h"
#include "System/AppIdentity.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace murmurline {
namespace {

TEST(VocalithLog, ChannelsWriteUnderTheBundleIdentifier) {
    auto log = std::make_shared<RecordingSystemLog>();
    auto previous = Logger::installDestination(log);
    VocalithLog::audio().info("Capture started");
    VocalithLog::dictation().error("Recording 1 failed");
    Logger::installDestination(previous);

    auto lines = log->lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].subsystem, AppIdentity::bundleIdentifier);
    EXPECT_EQ(lines[0].category, "audio");
    EXPECT_EQ(lines[0].level, SystemLog::Level::info);
    EXPECT_EQ(lines[0].message, "Capture started");
    EXPECT_EQ(lines[1].category, "dictation");
    EXPECT_EQ(lines[1].level, SystemLog::Level::error);
    EXPECT_EQ(&VocalithLog::audio(), &VocalithLog::audio());
}

TEST(VocalithLog, SafeFromManyThreads) {
    auto log = std::make_shared<RecordingSystemLog>();
    auto previous = Logger::installDestination(log);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 100; ++i) VocalithLog::audio().debug("tick");
        });
    for (auto& thread : threads) thread.join();
    Logger::installDestination(previous);
    EXPECT_EQ(log->lines().size(), 400u);
}

}  // namespace
}  // namespace murmurline
