/*
 * Checks how PillTimeline turns phase changes into frames over time, on a clock and main loop that
 * move only when a test advances them. A timed test puts the timeline at rest with snap, feeds it
 * changes, then samples frames at milliseconds counted from the fixture's construction. The
 * fixture also plays the controller: the timeline reads the current phase back through a counting
 * callback, which shows when a settle took place. Sample times must not go backwards, because each
 * one advances the shared clock by the difference.
 */
#include "Background/PillLayout.h"
#include "Background/PillTimeline.h"

#include "Support/ManualRuntime.h"

#include <gtest/gtest.h>

namespace murmurline {
namespace {

using namespace std::chrono_literals;
using Phase = DictationController::Phase;
using Mode = DictationController::RecordingMode;

const Phase idle = Phase::idle();
const Phase pushToTalk = Phase::recording(Mode::pushToTalk);
const Phase handsFree = Phase::recording(Mode::continuous);
const Phase processing = Phase::processing(Mode::pushToTalk);

struct PillTimelineTest : testing::Test {
    ManualRuntime runtime;
    Phase controllerPhase = idle;
    int controllerReads = 0;
    // The timeline is built from the runtime and its callback uses the two fields above, so all of
    // them must be declared before it. Members are initialised in declaration order.
    PillTimeline timeline{runtime.clock, runtime.mainLoop, [this] {
                              ++controllerReads;
                              return controllerPhase;
                          }};
    Timestamp origin = runtime.clock.now();

    // Keeps controllerPhase in step, so that the next change starts from the right phase.
    void snap(const Phase& phase) {
        controllerPhase = phase;
        timeline.snap(phase);
    }
    // The controller's phase moves on before the timeline is told, so a read back during the call
    // would already see the new one.
    void change(const Phase& to) {
        const Phase from = controllerPhase;
        controllerPhase = to;
        timeline.phaseChanged(from, to);
    }
    // The state `ms` milliseconds after `origin`, with every delayed step due by then run.
    PillTimeline::Frame at(int ms) {
        runtime.advance(origin + std::chrono::milliseconds(ms) - runtime.clock.now());
        return timeline.frame();
    }
};

TEST_F(PillTimelineTest, TargetsPerPhase) {
    // Size and visibility are separate: processing keeps the size of its recording mode, so a
    // pending gesture is visible at the idle size.
    const struct { Phase phase; bool visible; double width, height; } cases[] = {
        {Phase::recording(Mode::gesturePending), false, PillLayout::idleWidthScale, 0.32},
        {pushToTalk, true, 0.9, 0.64},
        {handsFree, true, 1, 1},
        {processing, true, 0.9, 0.64},
        {Phase::processing(Mode::continuous), true, 1, 1},
        {Phase::processing(Mode::gesturePending), true, PillLayout::idleWidthScale, 0.32},
        {Phase::success(TextInsertionResult::pasted), false, PillLayout::idleWidthScale, 0.32},
        {Phase::failure("No speech"), true, 0.9, 0.64},
        {idle, false, PillLayout::idleWidthScale, 0.32},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PillTimeline::isContentVisible(c.phase), c.visible);
        EXPECT_DOUBLE_EQ(PillTimeline::targetWidthScale(c.phase), c.width);
        EXPECT_DOUBLE_EQ(PillTimeline::targetHeightScale(c.phase), c.height);
    }
}

TEST_F(PillTimelineTest, AppearanceHoldsTheContentThenSettlesTheOvershoot) {
    snap(idle);
    change(pushToTalk);
    EXPECT_EQ(at(0).displayedPhase, pushToTalk);  // swapped in at once, invisible
    // The samples at 67 and 69 ms bracket the moment the content starts to fade in.
    EXPECT_EQ(at(67).contentProgress, 0.0);
    EXPECT_GT(at(69).contentProgress, 0.0);
    EXPECT_GT(at(130).contentProgress, 0.5);
    const auto overshooting = at(177);
    EXPECT_GT(overshooting.surfaceProgress, 1.01);
    EXPECT_GT(at(230).surfaceProgress, 1.0);       // easing out from 178 ms
    EXPECT_LT(at(230).surfaceProgress, overshooting.surfaceProgress);
    const auto rest = at(500);
    EXPECT_EQ(rest.surfaceProgress, 1.0);
    EXPECT_NEAR(rest.widthScale, 0.9, 1e-3);
    EXPECT_NEAR(rest.heightScale, 0.64, 1e-3);
    EXPECT_NEAR(rest.contentProgress, 1, 1e-3);
    EXPECT_FALSE(timeline.isMoving(runtime.clock.now() + 1s));
}

TEST_F(PillTimelineTest, CollapseKeepsTheOldContentUntilTheSwap) {
    snap(processing);
    change(idle);
    EXPECT_EQ(at(0).displayedPhase, processing);
    EXPECT_NEAR(at(51).widthScale, 0.9, 1e-9);      // the shrink waits 52 ms
    EXPECT_LT(at(60).widthScale, 0.9);
    EXPECT_EQ(at(90).contentProgress, 0.0);         // faded out in 0.09 s
    // The swap is due at 382 ms, and at() also runs steps due exactly at the sampled time.
    EXPECT_EQ(at(381).displayedPhase, processing);
    EXPECT_EQ(at(382).displayedPhase, idle);
    EXPECT_NEAR(at(600).widthScale, PillLayout::idleWidthScale, 1e-3);
}

TEST_F(PillTimelineTest, ATransitionDisablesTheDelayedStepsOfTheOneItInterrupts) {
    // Back to a shown phase within 52 ms of a collapse: the shrink and the swap never run.
    snap(processing);
    change(idle);
    at(40);
    change(pushToTalk);
    // The samples at 60 and 400 ms lie just past the abandoned collapse's steps at 52 and 382 ms.
    // A step left alive would shrink the pill or bring idle back.
    for (int ms : {60, 120, 300, 400, 700}) {
        const auto frame = at(ms);
        EXPECT_NEAR(frame.widthScale, 0.9, 0.01) << ms;
        EXPECT_EQ(frame.displayedPhase, pushToTalk) << ms;
    }
    EXPECT_NEAR(timeline.frame().contentProgress, 1, 1e-3);
}

TEST_F(PillTimelineTest, AnAppearanceInterruptedBeforeItsContentStepNeverShowsTheContent) {
    snap(idle);
    change(pushToTalk);
    // The content step would come at about 68 ms, so 50 ms is still ahead of it.
    at(50);
    change(idle);
    for (int ms = 50; ms <= 1200; ms += 2) ASSERT_EQ(at(ms).contentProgress, 0.0) << ms;
    EXPECT_EQ(timeline.frame().displayedPhase, idle);
}

TEST_F(PillTimelineTest, OnlyTheLastOfABurstIsFollowedByASettle) {
    snap(idle);
    // The changes come at 0, 100, 200, 300 and 400 ms. The settle follows the last by 520 ms, at
    // 920 ms. Had the first kept its own settle, the controller would have been read at 520 ms.
    const Phase burst[] = {pushToTalk, processing, Phase::failure("x"), idle, handsFree};
    for (int i = 0; i < 5; ++i) {
        at(i * 100);
        change(burst[i]);
    }
    at(919);
    EXPECT_EQ(controllerReads, 0);
    // Set directly and not through change, so the timeline can learn of it only by reading the
    // controller.
    controllerPhase = processing;  // the controller has moved on meanwhile
    at(920);
    EXPECT_EQ(controllerReads, 1);
    EXPECT_EQ(timeline.frame().displayedPhase, processing);
    at(3000);
    EXPECT_EQ(controllerReads, 1);
    EXPECT_NEAR(timeline.frame().widthScale, 0.9, 1e-3);
}

TEST_F(PillTimelineTest, HiddenToHiddenChangesNothingVisible) {
    snap(idle);
    // Both phases are hidden and have the same target scales, so there is nothing to animate.
    change(Phase::recording(Mode::gesturePending));
    for (int ms : {0, 30, 200, 600}) {
        const auto frame = at(ms);
        EXPECT_EQ(frame.contentProgress, 0.0);
        EXPECT_NEAR(frame.widthScale, PillLayout::idleWidthScale, 1e-9);
        EXPECT_EQ(frame.surfaceProgress, 1.0);
    }
}

}  // namespace
}  // namespace murmurline
