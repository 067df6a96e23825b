#include "System/VocalithLog.h"

#include "Support/RecordingSystemLog.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace murmurline {
namespace {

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
