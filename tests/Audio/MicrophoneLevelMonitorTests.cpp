#include "Audio/MicrophoneLevelMonitor.h"

#include <gtest/gtest.h>

#include <cmath>

#include "Models/MurmurlineError.h"
#include "Support/FakeAudioDeviceList.h"
#include "Support/FakeInputLevelTap.h"

namespace murmurline {
namespace {

AudioPCMBuffer buffer(std::vector<float> channel0, std::vector<float> channel1 = {}) {
    const auto channels = channel1.empty() ? 1u : 2u;
    AudioPCMBuffer result({AudioFormat::CommonFormat::pcmFloat32, 48000, channels, false},
                          static_cast<std::uint32_t>(channel0.size()));
    std::copy(channel0.begin(), channel0.end(), result.floatChannelData(0).begin());
    if (!channel1.empty()) std::copy(channel1.begin(), channel1.end(), result.floatChannelData(1).begin());
    result.setFrameLength(static_cast<std::uint32_t>(channel0.size()));
    return result;
}

class MicrophoneLevelMonitorTest : public ::testing::Test {
protected:
    MicrophoneLevelMonitorTest() {
        devices.list = {FakeAudioDeviceList::input(1, "built-in", "Built-in"),
                        FakeAudioDeviceList::input(2, "usb", "USB")};
        devices.defaultID = 1;
    }
    FakeAudioDeviceList devices;
    FakeInputLevelTap engine;
    MicrophoneLevelMonitor monitor{engine, devices};
    std::vector<double> levels;
    MicrophoneLevelMonitor::LevelHandler handler() {
        return [this](double level) { levels.push_back(level); };
    }
};

TEST_F(MicrophoneLevelMonitorTest, MetersChannelZeroOfEveryTappedBuffer) {
    monitor.start("usb", handler());
    EXPECT_TRUE(monitor.isRunning());
    EXPECT_EQ(engine.selectedDevices, std::vector<std::uint32_t>{2});
    EXPECT_EQ(engine.tapBufferSize, 1024u);
    const struct {
        AudioPCMBuffer buffer;
        double level;
    } cases[] = {
        {buffer(std::vector<float>(1024, 1.0f)), 1.0},
        {buffer(std::vector<float>(1024, -1.0f)), 1.0},
        {buffer(std::vector<float>(1024, 0.0f)), 0.0},
        {buffer(std::vector<float>(1024, 0.1f)), std::pow(0.6, 1.2)},
        {buffer(std::vector<float>(1024, 0.01f)), std::pow(0.2, 1.2)},
        {buffer(std::vector<float>(1024, 0.003f)), 0.0},  // below −50 dBFS
        {buffer(std::vector<float>(1024, 0.0f), std::vector<float>(1024, 1.0f)), 0.0},
    };
    for (const auto& c : cases) {
        levels.clear();
        engine.deliver(c.buffer);
        ASSERT_EQ(levels.size(), 1u);
        EXPECT_NEAR(levels[0], c.level, 1e-4);
    }
    levels.clear();
    engine.deliver(buffer({}));
    AudioPCMBuffer integers({AudioFormat::CommonFormat::pcmInt16, 48000, 1, false}, 16);
    integers.setFrameLength(16);
    engine.deliver(integers);
    EXPECT_TRUE(levels.empty()) << "buffers without float samples produce no level";
}

TEST_F(MicrophoneLevelMonitorTest, SecondStartKeepsTheFirstHandlerAndDevice) {
    monitor.start(std::nullopt, handler());
    int secondCalls = 0;
    monitor.start("usb", [&](double) { ++secondCalls; });
    engine.deliver(buffer(std::vector<float>(1024, 1.0f)));
    EXPECT_EQ(levels.size(), 1u);
    EXPECT_EQ(secondCalls, 0);
    EXPECT_EQ(engine.selectedDevices, std::vector<std::uint32_t>{1});
    EXPECT_EQ(engine.starts, 1);
}

TEST_F(MicrophoneLevelMonitorTest, FailedStartLeavesNoTapAndCanBeRetried) {
    engine.startFailure = "Device or resource busy";
    EXPECT_THROW(monitor.start(std::nullopt, handler()), InputLevelTap::StartError);
    EXPECT_FALSE(engine.tap);
    EXPECT_FALSE(monitor.isRunning());
    engine.startFailure.reset();
    monitor.start(std::nullopt, handler());
    EXPECT_TRUE(monitor.isRunning());
    EXPECT_TRUE(engine.tap);
}

TEST_F(MicrophoneLevelMonitorTest, RefusedDeviceThrowsAndInstallsNothing) {
    engine.refuseDevice = true;
    try {
        monitor.start("usb", handler());
        ADD_FAILURE() << "no error";
    } catch (const MurmurlineError& error) {
        EXPECT_EQ(error, MurmurlineError::audioInputConfigurationFailed("USB"));
    }
    EXPECT_FALSE(engine.tap);
    EXPECT_EQ(engine.starts, 0);
}

TEST_F(MicrophoneLevelMonitorTest, WithoutAnyInputDeviceFailsBeforeInstallingATap) {
    devices.list.clear();
    devices.defaultID.reset();
    engine.format = {};
    try {
        monitor.start(std::nullopt, handler());
        ADD_FAILURE() << "started without an input";
    } catch (const MurmurlineError& error) {
        EXPECT_EQ(error.errorCase(), MurmurlineError::Case::microphoneUnavailable);
    }
    EXPECT_FALSE(engine.tapBufferSize);
    EXPECT_EQ(engine.starts, 0);
    EXPECT_FALSE(monitor.isRunning());
}

TEST_F(MicrophoneLevelMonitorTest, StopRemovesTheTapAndResetsOnlyWhenRunning) {
    monitor.stop();
    EXPECT_EQ(engine.resets, 0);
    monitor.start(std::nullopt, handler());
    monitor.stop();
    EXPECT_FALSE(engine.tap);
    EXPECT_FALSE(engine.running);
    EXPECT_EQ(engine.resets, 1);
    EXPECT_FALSE(monitor.isRunning());
    monitor.stop();
    EXPECT_EQ(engine.resets, 1);
}

}  // namespace
}  // namespace murmurline
