#include "System/VocalithLog.h"

#include "Support/RecordingSystemLog.h"
#include "Base/AppIdentity.h"

#include <gtest/gtest.h>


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

}  // namespace
}  // namespace murmurline
