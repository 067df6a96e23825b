/*
 * Checks where the pill's panel is placed, which screen it goes on, when it takes clicks and when
 * it is visible. The first tests call static functions with plain rectangles and phases, so they
 * need no window. The panel tests build a controller in an offscreen Qt application, with a
 * recording window system in place of the real one. A phase change reaches the controller through
 * the manual main loop, so a test sets a phase, runs the loop until idle and then looks, whereas
 * show and hide act at once.
 */
#include "Background/DictationPillView.h"
#include "Background/OverlayPanel.h"
#include "Background/PillWindowController.h"

#include "Support/OffscreenApplication.h"
#include "Support/ManualRuntime.h"

#include <QGuiApplication>
#include <QScreen>

#include <gtest/gtest.h>

#include <vector>

namespace murmurline {
namespace {

using Phase = DictationController::Phase;
using Mode = DictationController::RecordingMode;

// Records what the panel asked of the window system.
struct RecordingWindowSystem final : OverlayWindowSystem {
    int prepared = 0;
    int orderedFront = 0;
    std::vector<bool> passesThrough;
    void prepareOverlay(WindowId) override { ++prepared; }
    void orderFront(WindowId) override { ++orderedFront; }
    // Keeps the whole history, so that a test can read the latest request from the back.
    void setPassesMouseThrough(WindowId, bool passes) override { passesThrough.push_back(passes); }
    bool isCompositing() const override { return true; }
    // With no focused window, the working screen has to come from the pointer or one of the
    // fallbacks.
    std::optional<Frame> focusedWindowFrame() const override { return std::nullopt; }
};

TEST(PillWindowController, PanelOriginOnTheRightEdgeSevenThirtiethsDown) {
    const QSize panel(50, 194);
    // The panel touches the right edge, and its top is a third of the height less a tenth less
    // half the panel, rounded to the nearest pixel. For 1080 that is 360 - 108 - 97 = 155. The
    // screen's own origin is added: 200 + 141.93 gives 342 in the last row.
    const struct {
        QRect screen;
        QPoint origin;
    } cases[] = {
        {{0, 0, 1920, 1080}, {1870, 155}},       // 731 when counted up from the bottom edge
        {{1920, 0, 1280, 1024}, {3150, 142}},    // a second screen to the right: 341.33 - 102.4 - 97
        {{0, 0, 1280, 800}, {1230, 90}},         // 266.67 - 80 - 97 = 89.67
        {{0, 0, 1366, 1081}, {1316, 155}},       // odd height: 155.23
        {{0, 0, 1024, 797}, {974, 89}},          // 88.97
        {{-1280, 200, 1280, 1024}, {-50, 342}},  // left of and below the origin
    };
    for (const auto& c : cases)
        EXPECT_EQ(PillWindowController::panelOrigin(c.screen, panel), c.origin)
            << c.screen.x() << "," << c.screen.height();
}

TEST(PillWindowController, TheWorkingScreenHoldsTheFocusedWindowElseThePointer) {
    const QRect left(0, 0, 1920, 1080), right(1920, 0, 1280, 1024), below(0, 1080, 1920, 1080);
    const std::vector<QRect> screens{left, right, below};
    // The order is focused window, pointer, primary, first screen. The window from x 1600 to 2400
    // has 320 pixels of width on the left screen and 480 on the right, so the right one wins
    // although pointer and primary both say left. A primary counts only if it is in the list.
    const struct {
        const char* name;
        std::optional<QRect> focused;
        std::optional<QPoint> pointer;
        std::optional<QRect> primary;
        std::optional<QRect> chosen;
    } cases[] = {
        {"the focused window's screen, not the pointer's", QRect(2000, 100, 800, 600), QPoint(10, 10), left, right},
        {"a window across two screens: the one with more of it", QRect(1600, 100, 800, 600), QPoint(10, 10), left,
         right},
        {"the same the other way", QRect(1000, 100, 1000, 600), std::nullopt, right, left},
        {"a window off every screen: the pointer's", QRect(-900, -900, 100, 100), QPoint(100, 1500), left, below},
        {"no focused window: the pointer's", std::nullopt, QPoint(3000, 500), left, right},
        {"neither: the primary", std::nullopt, std::nullopt, below, below},
        {"a pointer off every screen: the primary", std::nullopt, QPoint(-5, -5), right, right},
        {"no primary among them: the first", std::nullopt, std::nullopt, QRect(5, 5, 10, 10), left},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PillWindowController::workingScreen(screens, c.focused, c.pointer, c.primary), c.chosen)
            << c.name;
    // Without screens there is nothing to choose, whatever the other arguments say.
    EXPECT_EQ(PillWindowController::workingScreen({}, left, QPoint(1, 1), left), std::nullopt);
}

TEST(PillWindowController, OnlyHandsFreeRecordingTakesClicks) {
    // The mode alone does not decide: processing after a hands-free recording lets clicks through
    // again.
    const struct {
        Phase phase;
        bool accepts;
    } cases[] = {
        {Phase::idle(), false},
        {Phase::recording(Mode::gesturePending), false},
        {Phase::recording(Mode::pushToTalk), false},
        {Phase::recording(Mode::continuous), true},
        {Phase::processing(Mode::continuous), false},
        {Phase::processing(Mode::pushToTalk), false},
        {Phase::success(TextInsertionResult::pasted), false},
        {Phase::failure("x"), false},
    };
    for (const auto& c : cases) EXPECT_EQ(PillWindowController::acceptsMouse(c.phase), c.accepts);
}

// The application is the first base, so it exists before the controller below creates its panel
// and outlives it.
struct PanelTest : WithOffscreenApplication, testing::Test {
    ManualRuntime runtime;
    RecordingWindowSystem windowSystem;
    Observable<Phase> phase{Phase::idle()};
    Observable<double> level{0.0};
    Observable<bool> live{true};
    int rejected = 0;
    // Declared last, so it is destroyed before the observables, main loop and window system it was
    // given. The pointer lets a test destroy it earlier.
    std::unique_ptr<PillWindowController> controller = std::make_unique<PillWindowController>(
        phase, level, live, [] {}, [this] { ++rejected; }, runtime.mainLoop, runtime.clock, windowSystem);

    OverlayPanel& panel() { return controller->panel(); }
};

TEST_F(PanelTest, StaysOutUntilShownThenFollowsEveryPhaseUntilHidden) {
    runtime.runUntilIdle();
    EXPECT_FALSE(panel().isVisible());  // the delivered first phase ordered it out
    controller->show();
    EXPECT_TRUE(panel().isVisible());  // at once, without waiting for a phase change
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    EXPECT_EQ(panel().pos(), PillWindowController::panelOrigin(screen, panel().size()));
    EXPECT_EQ(panel().size(), DictationPillView::windowSize);
    // Idle and success are in the list because visibility follows show and hide, not whether the
    // phase has content to display.
    for (const Phase& p :
         {Phase::recording(Mode::pushToTalk), Phase::success(TextInsertionResult::pasted), Phase::idle()}) {
        phase.set(p);
        runtime.runUntilIdle();
        EXPECT_TRUE(panel().isVisible());
    }
    // The native window is prepared once, not again for each phase.
    EXPECT_EQ(windowSystem.prepared, 1);
    controller->hide();
    EXPECT_FALSE(panel().isVisible());
    // A hidden controller still records the phase but does not bring the panel back.
    phase.set(Phase::recording(Mode::continuous));
    runtime.runUntilIdle();
    EXPECT_FALSE(panel().isVisible());
    EXPECT_EQ(controller->currentPhase(), Phase::recording(Mode::continuous));
    controller->show();
    // Shown first, so that close has a visible panel to take down.
    controller->close();
    EXPECT_FALSE(panel().isVisible());
    EXPECT_FALSE(controller->isEnabled());
}

TEST_F(PanelTest, MouseSettingFollowsThePhaseOneTurnLater) {
    controller->show();
    runtime.runUntilIdle();
    EXPECT_TRUE(panel().ignoresMouseEvents());
    // The panel's own flag and the last request to the window system are both checked, as the two
    // have to agree.
    EXPECT_EQ(windowSystem.passesThrough.back(), true);
    phase.set(Phase::recording(Mode::continuous));
    EXPECT_TRUE(panel().ignoresMouseEvents());  // queued: nothing yet
    runtime.runUntilIdle();
    EXPECT_FALSE(panel().ignoresMouseEvents());
    EXPECT_EQ(windowSystem.passesThrough.back(), false);
    phase.set(Phase::processing(Mode::continuous));
    runtime.runUntilIdle();
    EXPECT_TRUE(panel().ignoresMouseEvents());
    EXPECT_EQ(windowSystem.passesThrough.back(), true);
}

TEST_F(PanelTest, APhaseQueuedForAControllerThatIsGoneDoesNothing) {
    controller->show();
    // This leaves a delivery waiting in the main loop, and the controller is destroyed before the
    // loop runs. The delivery must not touch the dead object, and destruction must also have
    // removed the subscription.
    phase.set(Phase::recording(Mode::continuous));
    controller.reset();
    EXPECT_NO_FATAL_FAILURE(runtime.runUntilIdle());
    EXPECT_EQ(phase.subscriberCount(), 0u);
}

}  // namespace
}  // namespace murmurline
