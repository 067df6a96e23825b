/*
 * Checks the animation curves and the AnimatedValue that plays them by sampling positions and
 * velocities at chosen timestamps. A value gets a target, a curve and a start time through
 * animate(), and is then asked for its position, speed and whether it still moves at times the
 * test picks, so no real time passes. Settle times are compared with a millisecond-by-millisecond
 * scan of the curve's own positions. The remaining tests cover changing the target in mid-flight,
 * added initial velocity and stopping at once.
 */
#include "Background/Animation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <iterator>

namespace murmurline {
namespace {

using namespace std::chrono_literals;

// Not zero, so a curve that measured from the clock's origin instead of from the time given to
// animate() would fail.
const Timestamp start{Duration(1'000'000'000)};

TEST(Animation, CurvesEndAtTheirTargetAndStopMoving) {
    // The third spring argument is the damping. With mass 1 and stiffness 100 critical damping is
    // 2 * sqrt(100) = 20, so 25 creeps up without passing the target; with 0.72 and 190 it is
    // about 23.4, so 18 overshoots.
    const struct { const char* name; AnimationCurve curve; bool overshoots; } cases[] = {
        {"linear", AnimationCurve::linear(0.045), false},
        {"ease-out", AnimationCurve::easeOut(0.12), false},
        {"critically damped spring", AnimationCurve::spring(0.22, 1.0), false},
        {"spring", AnimationCurve::spring(0.15, 0.78), true},
        {"interpolating spring", AnimationCurve::interpolatingSpring(0.72, 190, 18, 0.55), true},
        {"overdamped spring", AnimationCurve::interpolatingSpring(1, 100, 25, 0), false},
    };
    for (const auto& c : cases) {
        AnimatedValue value(0);
        value.animate(1, c.curve, start);
        double highest = 0;
        Timestamp settled = start;
        for (Timestamp t = start; t < start + 3s; t += 1ms) {
            highest = std::max(highest, value.value(t));
            // Ends up as the last sampled millisecond that still moved, so one millisecond later
            // is the first sample at rest.
            if (value.isMoving(t)) settled = t;
        }
        // The margin of 0.001 keeps rounding near the target from counting as an overshoot.
        EXPECT_EQ(highest > 1.001, c.overshoots) << c.name << " peaks at " << highest;
        EXPECT_LT(settled, start + 2s) << c.name;
        EXPECT_FALSE(value.isMoving(settled + 1ms)) << c.name;
        // Compared exactly: a value at rest must be the target itself, not a position within the
        // settling tolerance.
        EXPECT_EQ(value.value(settled + 1ms), 1.0) << c.name;
        // Asked after later times were read, so reading a value must not advance or change the
        // animation.
        EXPECT_EQ(value.value(start), 0.0) << c.name;
    }
}

// The settle time is the last millisecond, within ten seconds, at which a spring is still away
// from rest; the scan behind it stops early once the spring can no longer move. This looks at
// every millisecond instead, for springs of every damping started at rest and mid-flight.
TEST(Animation, ASpringsSettleTimeIsItsLastMovingMillisecond) {
    const AnimationCurve curves[] = {
        AnimationCurve::spring(0.22, 0.84),
        AnimationCurve::spring(0.15, 0.78),
        AnimationCurve::spring(0.22, 1.0),
        AnimationCurve::interpolatingSpring(0.72, 190, 18, 0.55),
        AnimationCurve::interpolatingSpring(1, 100, 25, 0),
        AnimationCurve::interpolatingSpring(0.7, 210, 20, 0.2),
        AnimationCurve::interpolatingSpring(1, 40, 0.5, 0),  // barely damped: still ringing at ten seconds
        AnimationCurve::interpolatingSpring(1, 40, 0, 0),    // undamped: never at rest
    };
    const struct { double from, to, velocity; } starts[] = {
        {0, 1, 0}, {1, 0.2, -3}, {0.5, 0.5, 0}, {0.5, 0.5, 4}, {0, 1e-5, 0}, {0.98, 1, 25},
    };
    const auto lastMovingMillisecond = [](const AnimationCurve& curve, double from, double to, double velocity) {
        // If no sample counts as moving, this stays at -0.001, and the millisecond added in the
        // comparison below makes the expected settle time 0.
        double last = -0.001, previous = from;
        for (int ms = 1; ms <= 10'000; ++ms) {
            const double x = curve.position(from, to, velocity, ms / 1000.0);
            // Away from rest means more than 1e-4 from the target or faster than 1e-3 per second;
            // the step over one millisecond times 1000 is the speed. The second test catches a
            // spring just passing through its target.
            if (std::abs(x - to) > 1e-4 || std::abs(x - previous) * 1000 > 1e-3) last = ms / 1000.0;
            previous = x;
        }
        return last;
    };
    for (std::size_t c = 0; c < std::size(curves); ++c)
        for (const auto& [from, to, velocity] : starts)
            EXPECT_NEAR(curves[c].settleTime(from, to, velocity),
                        lastMovingMillisecond(curves[c], from, to, velocity) + 0.001, 1e-9)
                << "curve " << c << " from " << from << " to " << to << " at " << velocity;
}

TEST(Animation, EaseOutIsFastFirstAndTimedExactly) {
    AnimatedValue value(0);
    value.animate(10, AnimationCurve::easeOut(0.1), start);
    EXPECT_GT(value.value(start + 50ms), 5.0);
    EXPECT_LT(value.value(start + 99ms), 10.0);
    EXPECT_TRUE(value.isMoving(start + 99ms));
    // The end of the duration already counts as rest, while 99 ms does not.
    EXPECT_FALSE(value.isMoving(start + 100ms));
    EXPECT_NEAR(easeOutProgress(0.5), 0.68, 0.03);
}

TEST(Animation, RetargetingMidFlightKeepsPositionAndVelocity) {
    // Springs keep the velocity exactly; a timing curve adds its own start on top.
    const struct { AnimationCurve curve; double addedVelocity; } cases[] = {
        {AnimationCurve::spring(0.24, 0.88), 0},
        {AnimationCurve::interpolatingSpring(0.68, 260, 25, 0), 0},
        {AnimationCurve::easeOut(0.3), 1 / 0.58 / 0.3},
    };
    for (const auto& [curve, addedVelocity] : cases) {
        AnimatedValue value(0);
        value.animate(1, AnimationCurve::interpolatingSpring(0.72, 190, 18, 0), start);
        // Early enough that the first spring is still climbing fast, which the check on its speed
        // below confirms.
        const Timestamp mid = start + 40ms;
        const double before = value.value(mid), speed = value.velocity(mid);
        ASSERT_GT(speed, 1.0);
        value.animate(0.2, curve, mid);
        EXPECT_NEAR(value.value(mid), before, 1e-12);
        // The added start is proportional to the distance left: 1 / 0.58 / 0.3 is about 5.7 per
        // second for each unit between the current position and 0.2.
        EXPECT_NEAR(value.velocity(mid), speed + addedVelocity * (0.2 - before), 0.02 * speed);
        EXPECT_GT(value.value(mid + 5ms), before);  // still moving up for a moment
        EXPECT_NEAR(value.value(mid + 3s), 0.2, 1e-12);
    }
}

TEST(Animation, InterpolatingSpringAddsItsInitialVelocityToTheCarriedOne) {
    AnimatedValue still(0), pushed(0);
    still.animate(1, AnimationCurve::interpolatingSpring(0.7, 210, 20, 0), start);
    pushed.animate(1, AnimationCurve::interpolatingSpring(0.7, 210, 20, 2), start);
    EXPECT_NEAR(still.velocity(start), 0, 0.1);
    EXPECT_NEAR(pushed.velocity(start), 2, 0.1);
}

TEST(Animation, SettingAValueStopsItAtOnce) {
    AnimatedValue value(0);
    value.animate(1, AnimationCurve::spring(0.22, 0.84), start);
    // Must drop the velocity as well as the target; with speed left over, the animation to 0.5
    // below would swing away and back.
    value.set(0.5);
    EXPECT_FALSE(value.isMoving(start + 1ms));
    EXPECT_EQ(value.value(start + 1ms), 0.5);
    value.animate(0.5, AnimationCurve::spring(0.22, 0.84), start);  // nowhere to go
    EXPECT_FALSE(value.isMoving(start));
}

}  // namespace
}  // namespace murmurline
