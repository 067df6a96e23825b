/*
 * Plays timed key events against a dictation controller on a clock moved by hand and compares the
 * phases it publishes, with their exact instants. A test lists steps; the player moves the clock
 * to each one, calls the matching controller handler and lets posted work run, while a
 * subscription collects the timeline that is compared as a whole. Steps must be listed in time
 * order, because the clock is advanced by the difference from its present reading. The later tests
 * use the same manual time for the metering ticks, then check level smoothing and lost-release
 * detection directly, without a controller.
 */
#include "Background/ControllerFixture.h"

#include <gtest/gtest.h>

namespace murmurline {
namespace {

using namespace std::chrono_literals;
using Phase = DictationController::Phase;
using Mode = DictationController::RecordingMode;

// A gesture as the key reports it, at instants counted from the first press.
struct Step {
    // The two hardware kinds change what the key's state reads without any event reaching the
    // controller, which is how a lost release is played. The queued press differs from a plain one
    // solely in its order against timers due at the same instant.
    enum Kind { press, release, pressQueuedBeforeTimers, hardwareUp, hardwareDown, chord } kind;
    Duration at;
};

struct Published {
    Duration at;
    Phase phase;
    // Equality compares the instant at full precision, so a phase published a nanosecond off its
    // expected time fails.
    friend bool operator==(const Published&, const Published&) = default;
};

// GoogleTest prints the entries of a mismatched timeline through this. The cast drops anything
// below a millisecond, so two entries can print alike and still be unequal.
std::ostream& operator<<(std::ostream& out, const Published& p) {
    out << std::chrono::duration_cast<std::chrono::milliseconds>(p.at).count() << " ms: kind "
        << int(p.phase.kind) << " mode " << int(p.phase.mode);
    return out;
}

// Plays `steps` on a fresh controller, then lets `settleFor` pass; the phases published, each
// with its instant.
struct GestureRun {
    ControllerRig f;
    // Taken once at construction, so a second call to play still counts its instants from the same
    // zero.
    Timestamp origin = f.runtime.clock.now();
    std::vector<Published> timeline;
    // Declared after the rig, the origin and the timeline, all of which its callback uses; members
    // are initialized in that order. The callback also captures this, so a run has to stay where
    // it was constructed. The expected timelines start at the first press, with no entry for the
    // phase that held at subscription.
    Subscription watch = f.controller->phase.subscribe(
        [this](const Phase& phase) { timeline.push_back({f.runtime.clock.now() - origin, phase}); });

    // Whether the key's hardware state reads down from each press on, as a keyboard that
    // reports it does.
    bool hardwareFollowsPresses = true;

    GestureRun() { f.answerInTurn({"Words.", "Words."}); }

    // Both the steps and `until` count from origin, not from the previous step, so `until` must
    // not lie before the last step.
    void play(const std::vector<Step>& steps, Duration until) {
        for (const auto& step : steps) {
            const Timestamp at = origin + step.at;
            if (step.kind == Step::pressQueuedBeforeTimers) {
                // Stops one nanosecond short, so that timers due exactly at this instant have not
                // fired when the press is posted. With a release at 100 ms, the press at 520 ms
                // then runs ahead of the tap's acceptance and gives continuous recording;
                // advancing all the way first would run the acceptance and leave the press
                // ignored.
                f.advance(at - f.runtime.clock.now() - 1ns);
                f.runtime.mainLoop.post([this, at] { f.controller->handleFnPress(at); });
                f.runtime.clock.advanceTo(at);  // the timers due now post after the press
                f.settle();
                continue;
            }
            f.advance(at - f.runtime.clock.now());
            // Set before the handler runs, so a reading taken from the press onward finds the key
            // down. A release step does not clear it; that takes a hardwareUp step.
            if (step.kind == Step::press && hardwareFollowsPresses) f.triggerKey.down = true;
            switch (step.kind) {
            case Step::press: f.controller->handleFnPress(at); break;
            case Step::release: f.controller->handleFnRelease(at); break;
            case Step::hardwareUp: f.triggerKey.down = false; break;
            case Step::hardwareDown: f.triggerKey.down = true; break;
            case Step::chord: f.controller->handleFnChord(); break;
            // Handled above, before the continue; listed here so that the switch names each
            // enumerator.
            case Step::pressQueuedBeforeTimers: break;
            }
            // The phase tested next has to be the one this press led to, so posted work runs
            // first. A second press that turns the recording continuous adds no sound, since its
            // mode is no longer gesturePending.
            f.settle();
            // Half a second of sound for every recording a press starts.
            if (step.kind == Step::press && f.devices.running() && f.controller->phase->mode == Mode::gesturePending)
                f.push(8000);
        }
        // Time runs on past the last step so that delayed acceptances, the return to idle and any
        // unexpected later phase land in the timeline.
        f.advance(origin + until - f.runtime.clock.now());
    }
};

// A press held up to and including 280 ms is a tap, which waits 420 ms from its release for a
// second press; a longer one is accepted at the release. For 280 ms: push-to-talk shows at 160,
// processing starts at 280 + 420 = 700, the paste follows 80 ms later at 780 and idle 250 ms after
// that, at 1030.
TEST(DictationGestures, TimingAtTheExactBoundaries) {
    const Phase pending = Phase::recording(Mode::gesturePending);
    const Phase pushToTalk = Phase::recording(Mode::pushToTalk);
    const Phase continuous = Phase::recording(Mode::continuous);
    // A tap ends in this phase even when it was released before 160 ms and push-to-talk was never
    // shown. Accepting a continuous recording carries the continuous mode instead, so those cases
    // spell it out.
    const Phase processing = Phase::processing(Mode::pushToTalk);
    const Phase pasted = Phase::success(TextInsertionResult::pasted);
    const Phase idle = Phase::idle();
    const struct {
        const char* name;
        std::vector<Step> steps;
        std::vector<Published> expected;
    } cases[] = {
        {"held 0.281 s: a hold, accepted at the release",
         {{Step::press, 0ms}, {Step::release, 281ms}},
         {{0ms, pending}, {160ms, pushToTalk}, {281ms, processing}, {361ms, pasted}, {611ms, idle}}},
        {"held 0.28 s: a quick tap, accepted 0.42 s after the release",
         {{Step::press, 0ms}, {Step::release, 280ms}},
         {{0ms, pending}, {160ms, pushToTalk}, {700ms, processing}, {780ms, pasted}, {1030ms, idle}}},
        {"held 0.2 s: push-to-talk shown at 0.16 s, yet a tap",
         {{Step::press, 0ms}, {Step::release, 200ms}},
         {{0ms, pending}, {160ms, pushToTalk}, {620ms, processing}, {700ms, pasted}, {950ms, idle}}},
        {"second press at +0.42 s, queued before the deadline: continuous",
         {{Step::press, 0ms}, {Step::release, 100ms}, {Step::pressQueuedBeforeTimers, 520ms}},
         {{0ms, pending}, {520ms, continuous}}},
        {"second press at +0.42 s, after the deadline's acceptance: ignored",
         {{Step::press, 0ms}, {Step::release, 100ms}, {Step::press, 520ms}},
         {{0ms, pending}, {520ms, processing}, {600ms, pasted}, {850ms, idle}}},
        {"second press at +0.43 s: ignored, the tap was accepted",
         {{Step::press, 0ms}, {Step::release, 100ms}, {Step::press, 530ms}},
         {{0ms, pending}, {520ms, processing}, {600ms, pasted}, {850ms, idle}}},
        {"continuous: the next press accepts, its release does nothing",
         {{Step::press, 0ms}, {Step::release, 100ms}, {Step::press, 300ms}, {Step::release, 400ms},
          {Step::press, 1000ms}, {Step::release, 1100ms}},
         {{0ms, pending}, {300ms, continuous}, {1000ms, Phase::processing(Mode::continuous)}, {1080ms, pasted},
          {1330ms, idle}}},
        {"a press during processing does nothing",
         {{Step::press, 0ms}, {Step::release, 300ms}, {Step::press, 320ms}, {Step::release, 330ms}},
         {{0ms, pending}, {160ms, pushToTalk}, {300ms, processing}, {380ms, pasted}, {630ms, idle}}},
        // Another key while the trigger is held: the hold was a shortcut, and the recording
        // ends in idle at once, before or after push-to-talk was shown.
        {"a chord before the reveal discards the recording",
         {{Step::press, 0ms}, {Step::chord, 100ms}, {Step::release, 200ms}},
         {{0ms, pending}, {100ms, idle}}},
        {"a chord after the reveal discards the recording",
         {{Step::press, 0ms}, {Step::chord, 900ms}, {Step::release, 1000ms}},
         {{0ms, pending}, {160ms, pushToTalk}, {900ms, idle}}},
        {"a chord after a quick tap's release is no hold: the tap is accepted",
         {{Step::press, 0ms}, {Step::release, 100ms}, {Step::chord, 200ms}},
         {{0ms, pending}, {520ms, processing}, {600ms, pasted}, {850ms, idle}}},
        {"a chord with the press that accepts hands-free recording changes nothing",
         {{Step::press, 0ms}, {Step::release, 100ms}, {Step::press, 300ms}, {Step::release, 400ms},
          {Step::press, 1000ms}, {Step::chord, 1010ms}, {Step::release, 1100ms}},
         {{0ms, pending}, {300ms, continuous}, {1000ms, Phase::processing(Mode::continuous)}, {1080ms, pasted},
          {1330ms, idle}}},
        {"a chord during hands-free recording's double-tap press keeps it going",
         {{Step::press, 0ms}, {Step::release, 100ms}, {Step::press, 300ms}, {Step::chord, 350ms}},
         {{0ms, pending}, {300ms, continuous}}},
        // The release event of the first press never comes; the hardware was seen up at the
        // 72 ms tick, so the second press makes this a double tap.
        {"a press after a lost release counts as a new press",
         {{Step::press, 0ms}, {Step::hardwareUp, 50ms}, {Step::press, 300ms}, {Step::release, 400ms}},
         {{0ms, pending}, {160ms, pushToTalk}, {300ms, continuous}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GestureRun run;
        // The latest phase expected in the table comes at 1330 ms, so three seconds leave room for
        // a stray one to show up and fail the comparison.
        run.play(c.steps, 3s);
        EXPECT_EQ(run.timeline, c.expected);
    }
}

TEST(DictationGestures, AChordLeavesNoRecordingAndNothingRecognized) {
    GestureRun run;
    // Stops with the key still held, because the recording's file must be seen to exist before the
    // chord; otherwise its absence afterwards would prove nothing.
    run.play({{Step::press, 0ms}}, 400ms);
    run.f.noteNewFile();
    ASSERT_FALSE(run.f.file.empty()) << "the press started no recording";
    ASSERT_TRUE(std::filesystem::exists(run.f.file));
    run.play({{Step::chord, 400ms}, {Step::release, 500ms}}, 3s);
    EXPECT_EQ(run.f.controller->phase.value(), Phase::idle());
    EXPECT_FALSE(std::filesystem::exists(run.f.file));
    EXPECT_TRUE(run.f.recognitions().empty());
    EXPECT_TRUE(run.f.loggedDictation("Recording " + ControllerFixture::id(2) +
                                      ": the trigger key was part of a shortcut"));
    // The earlier pasteboard contents survive, so the discarded recording pasted nothing.
    EXPECT_EQ(run.f.pasteboard.contents, "what was there before");
}

TEST(DictationGestures, ALostReleaseEndsTheHoldOnceTheKeyReadsUpLongEnough) {
    GestureRun run;
    int lost = 0;
    run.f.controller->onFnHoldLost = [&] { ++lost; };
    // Metering ticks every 36 ms from the press: the first reading up is at 216 ms, so the
    // release counts as lost at the first tick 0.6 s after it, 828 ms.
    run.play({{Step::press, 0ms}, {Step::hardwareUp, 200ms}}, 827ms);
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(run.f.controller->phase.value(), Phase::recording(Mode::pushToTalk));
    // This millisecond reaches the tick at 23 × 36 = 828 ms. The tick before it, at 792 ms, is
    // only 576 ms after the first reading up at 216 ms, so the hold was still going.
    run.f.advance(1ms);
    EXPECT_EQ(lost, 1);
    EXPECT_TRUE(run.f.loggedDictation("Recording " + ControllerFixture::id(2) +
                                      ": Fn release event was lost; ending the hold"));
    // Entry 2 follows pending and push-to-talk. Processing starts at the very tick that reports
    // the loss, without the 420 ms wait a tap would get.
    EXPECT_EQ(run.timeline.at(2), (Published{828ms, Phase::processing(Mode::pushToTalk)})) << "a hold";
}

TEST(DictationGestures, AKeyNeverSeenDownNeverEndsTheHold) {
    GestureRun run;
    // The key then reads up throughout, as on a keyboard that does not report its state. A reading
    // up counts towards a lost release only after one down, so five seconds of them leave the hold
    // alone.
    run.hardwareFollowsPresses = false;
    run.play({{Step::press, 0ms}}, 5s);
    EXPECT_EQ(run.f.controller->phase.value(), Phase::recording(Mode::pushToTalk));
}

TEST(DictationGestures, MeteringShowsTheMicrophoneLiveAtTheFirstTickAfterSound) {
    ControllerRig f;
    f.record(0);
    ASSERT_EQ(f.levels.size(), 2u) << "set to 0 at the start, then the first tick at once";
    f.push(1600, 0.0f);
    f.advance(36ms);
    EXPECT_FALSE(f.controller->isMicrophoneLive.value()) << "zeros are no sound";
    f.push(1600, 0.3f);
    EXPECT_FALSE(f.controller->isMicrophoneLive.value()) << "not before the next tick";
    // Counted after the push, so the one level added below comes from the tick and not from the
    // sound's arrival.
    const std::size_t levelsBefore = f.levels.size();
    f.advance(36ms);
    EXPECT_TRUE(f.controller->isMicrophoneLive.value());
    ASSERT_EQ(f.levels.size(), levelsBefore + 1) << "one level each tick";
    EXPECT_GT(f.levels.back(), 0);
    f.controller->reject();
    EXPECT_FALSE(f.controller->isMicrophoneLive.value());
    // Rejecting clears the live flag at once but leaves the level at its last value. The second
    // that follows would hold 27 ticks if the loop were still running.
    const double last = f.controller->audioLevel.value();
    f.advance(1s);
    EXPECT_EQ(f.levels.size(), levelsBefore + 1) << "the loop ended with the recording";
    EXPECT_EQ(f.controller->audioLevel.value(), last);
}

// The shown level moves from the previous one by a share of the difference: 0.34 + (0 − 0.34) ×
// 0.24 = 0.2584 when falling. The cases at 0.0152, which is kept, and 0.01444, which becomes 0,
// pin the floor between those two values.
TEST(DictationMetering, SmoothsRisingFasterThanFallingAndFloorsTinyLevels) {
    const struct {
        double previous, level, shown;
    } cases[] = {
        {0, 0.5, 0.34},        // attack 0.68
        {0.34, 0, 0.2584},     // release 0.24
        {0.02, 0, 0.0152},     // just above the floor
        {0.019, 0, 0},         // 0.01444 is below it
        {0, 0.02, 0},          // 0.0136 is below it too
        {0.5, 0.5, 0.5},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(DictationController::smoothedLevel(c.previous, c.level), c.shown, 1e-12)
            << c.previous << " → " << c.level;
}

// The limit is inclusive and counts from the first reading up since the key last read down. In the
// third case the count restarts at 500 ms, so 1099 ms is 599 ms in and not yet lost, although the
// key first read up at 100 ms.
TEST(FnHoldReconciler, ReportsALostReleaseAfterTheKeyReadsUpForSixTenthsOfASecond) {
    const Timestamp t0{Duration(5'000'000'000)};
    const struct {
        const char* name;
        std::vector<std::pair<bool, Duration>> readings;  // down?, when
        bool lost;                                        // at the last reading
    } cases[] = {
        {"up for 0.599 s", {{true, 0ms}, {false, 100ms}, {false, 699ms}}, false},
        {"up for 0.6 s", {{true, 0ms}, {false, 100ms}, {false, 700ms}}, true},
        {"down again in between", {{true, 0ms}, {false, 100ms}, {true, 400ms}, {false, 500ms}, {false, 1099ms}}, false},
        {"never seen down", {{false, 0ms}, {false, 5s}}, false},
    };
    for (const auto& c : cases) {
        // A new one for each case, since it remembers earlier readings.
        FnHoldReconciler reconciler;
        bool lost = false;
        // Overwritten at each reading, so only the answer to the last one is compared.
        for (const auto& [down, at] : c.readings) lost = reconciler.observe(down, t0 + at);
        EXPECT_EQ(lost, c.lost) << c.name;
    }
}

}  // namespace
}  // namespace murmurline
