#include "App/Core/LiveAudioWaveform.h"

#include <gtest/gtest.h>

#include <cmath>

namespace murmurline {
namespace {

LiveAudioWaveform pushToTalkWaveform(double level) {
    LiveAudioWaveform waveform;
    waveform.level = level;
    return waveform;
}

TEST(LiveAudioWaveform, LiveBarLengthsFollowTheGatedLevel) {
    const double available = 34, minimum = 3.5, span = available - minimum;
    const struct { double level; int bar; double expected; } cases[] = {
        {0.0, 8, minimum},
        {0.055, 8, minimum},                                    // at the gate: still minimum
        {0.735, 8, available},                                  // the middle bar fills the space
        {0.735, 0, minimum + span * 0.22},
        {2.0, 3, minimum + span * 0.45},                        // above full: limited
        {0.395, 8, minimum + span * std::pow(0.5, 0.7)},        // r = 0.34 / 0.68 = 0.5
        {0.395, 16, minimum + span * std::pow(0.5, 0.7) * 0.22},
        {-1.0, 5, minimum},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(pushToTalkWaveform(c.level).extent(c.bar, available, 0), c.expected, 1e-9)
            << "level " << c.level << " bar " << c.bar;
}

TEST(LiveAudioWaveform, TooLittleRoomGivesEveryBarTheMinimum) {
    for (double available : {0.0, 2.0, 3.5})
        for (int bar = 0; bar < LiveAudioWaveform::barCount; ++bar)
            EXPECT_DOUBLE_EQ(pushToTalkWaveform(1.0).extent(bar, available, 0), 3.5) << available;
}

TEST(LiveAudioWaveform, ProfileIsSymmetricAndPeaksInTheMiddle) {
    const auto& profile = LiveAudioWaveform::barProfile;
    for (int i = 0; i < LiveAudioWaveform::barCount; ++i)
        EXPECT_EQ(profile[i], profile[LiveAudioWaveform::barCount - 1 - i]);
    EXPECT_EQ(*std::max_element(profile.begin(), profile.end()), profile[8]);
}

TEST(LiveAudioWaveform, WarmupSweepsABumpOverABreathingBaseline) {
    const struct { int bar; double phase; bool animated; double expected; } cases[] = {
        {0, 0.0, false, 0.12 * (0.4 * 0.22 + 0.6)},
        {8, 0.7, false, 0.12},                                 // still: the phase does not matter
        {0, 0.0, true, 0.2 + 0.12 * 0.688},                    // bump on the first bar, breath 0.5
        {16, 0.0, true, 0.2 + 0.12 * 0.688},                   // around the circle: on the last too
        {8, 0.5, true, 0.2 + 0.12},                            // bump in the middle half a cycle on
        {8, 0.25, true, 0.2 * std::exp(-0.5 * std::pow(0.25 / 0.16, 2)) + 0.14},  // breath at its top
        {8, 0.0, true, 0.2 * std::exp(-0.5 * std::pow(0.5 / 0.16, 2)) + 0.12},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(LiveAudioWaveform::warmupResponse(c.bar, c.phase, c.animated), c.expected, 1e-9)
            << "bar " << c.bar << " phase " << c.phase;
    for (int bar = 0; bar < LiveAudioWaveform::barCount; ++bar)
        for (double phase = 0; phase < 1; phase += 0.01)
            EXPECT_LE(LiveAudioWaveform::warmupResponse(bar, phase, true), 0.34);
}

TEST(LiveAudioWaveform, WarmupReadsItsPhaseFromTheClockUnlessMotionIsReduced) {
    LiveAudioWaveform waveform = pushToTalkWaveform(1.0);
    waveform.isWarmingUp = true;
    const double span = 34 - 3.5;
    // 0.7 s into a 1.4 s cycle, a whole number of cycles on: the bump sits on the middle bar.
    EXPECT_NEAR(waveform.extent(8, 34, 14.0 + 0.7), 3.5 + span * 0.32, 1e-9);
    EXPECT_TRUE(waveform.needsFrames());
    waveform.reduceMotion = true;
    for (double time : {0.0, 0.3, 14.7})
        EXPECT_NEAR(waveform.extent(8, 34, time), 3.5 + span * 0.12, 1e-9) << time;
    EXPECT_FALSE(waveform.needsFrames());
    waveform.isWarmingUp = false;
    EXPECT_NEAR(waveform.extent(8, 34, 14.7), 34, 1e-9);
}

}  // namespace
}  // namespace murmurline
