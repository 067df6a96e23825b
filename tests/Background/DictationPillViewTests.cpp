/*
 * Drives the pill view through the observables it listens to (phase, microphone level and whether
 * the microphone is live) and checks what comes out: painted pixels, animation state, accessible
 * names and the button callbacks. Time and the main loop are manual, so a transition moves only
 * when a test advances the runtime, and nothing depends on the speed of the machine. Phase changes
 * reach the view when the loop turns, so a test sets a value, lets the runtime run and only then
 * looks. Tests that need button callbacks build a second pill over the same observables.
 */
#include "Background/DictationPillView.h"

#include "Support/OffscreenApplication.h"
#include "Support/ManualRuntime.h"

#include <QAccessible>
#include <QCoreApplication>
#include <QImage>
#include <QMouseEvent>
#include <QPointingDevice>
#include <QPainter>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace murmurline {
namespace {

using namespace std::chrono_literals;
using Phase = DictationController::Phase;
using Mode = DictationController::RecordingMode;

// Image pixels per logical unit; the pixel positions below are logical ones multiplied by this.
constexpr double scale = 4;

// The application is a base class and so exists before the view, a widget, is constructed. The
// view comes last among the members because it is built from the observables and the runtime above
// it. Its two empty arguments are the accept and discard callbacks.
struct PillViewTest : WithOffscreenApplication, testing::Test {
    ManualRuntime runtime;
    Observable<Phase> phase{Phase::idle()};
    Observable<double> level{0.0};
    Observable<bool> live{true};
    DictationPillView view{{phase, level, live, {}, {}}, runtime.clock, runtime.mainLoop};

    // Two seconds of manual time both deliver the phase change and let its transition finish, so
    // what follows sees the resting state.
    void settleIn(const Phase& to) {
        phase.set(to);
        runtime.advance(2s);
    }
    // The view at 4×, drawn in the middle of a canvas three times its size, so that
    // anything drawn outside it would show.
    QImage renderOnCanvas() const {
        const QSize size = DictationPillView::windowSize;
        QImage image(size * 3 * scale, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(scale);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        // Moves the view's origin to the middle cell of the three-by-three canvas.
        painter.translate(size.width(), size.height());
        view.paintPill(painter);
        return image;
    }
};

// The smallest rectangle around every pixel that isn't fully transparent, so even a faint
// antialiased edge counts. A blank image gives a null rectangle, since uniting with a null one
// yields the other.
QRect paintedBounds(const QImage& image) {
    QRect bounds;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) > 0) bounds |= QRect(x, y, 1, 1);
    return bounds;
}

// Bright runs down one pixel column: the bars seen through the mask.
int brightRuns(const QImage& image, int column) {
    int runs = 0;
    bool inRun = false;
    for (int y = 0; y < image.height(); ++y) {
        // A run is counted where brightness begins, not for each pixel: red values of 0, 90, 90,
        // 0, 60 make two runs. Values up to 40 count as dark and separate the bars.
        const bool bright = qRed(image.pixel(column, y)) > 40;
        if (bright && !inRun) ++runs;
        inRun = bright;
    }
    return runs;
}

TEST_F(PillViewTest, TabTouchesTheScreenEdgeAndStaysInsideTheWindowInEveryPhase) {
    // The view's place on the canvas in image pixels. It is 50 by 194 logical units, so the middle
    // cell starts at (200, 776) and its last column is 399.
    const QRect window(QPoint(50 * scale, 194 * scale), DictationPillView::windowSize * scale);
    const Phase phases[] = {Phase::idle(),
                            Phase::recording(Mode::gesturePending),
                            Phase::recording(Mode::pushToTalk),
                            Phase::recording(Mode::continuous),
                            Phase::processing(Mode::pushToTalk),
                            Phase::processing(Mode::continuous),
                            Phase::success(TextInsertionResult::pasted),
                            Phase::failure("No speech")};
    for (const Phase& p : phases) {
        settleIn(p);
        const QRect bounds = paintedBounds(renderOnCanvas());
        SCOPED_TRACE(testing::Message() << "phase " << static_cast<int>(p.kind) << "/" << static_cast<int>(p.mode));
        EXPECT_TRUE(window.contains(bounds));
        EXPECT_EQ(bounds.right(), window.right());
        // A full tab is 42 units wide, which makes 168 image pixels; a width scale of 0.5 would
        // make 84. The tolerance of 1.5 image pixels is less than half a logical unit and leaves
        // room for antialiased edges.
        const double width = PillTimeline::targetWidthScale(p) * 42 * scale;
        EXPECT_NEAR(bounds.width(), width, 1.5);
    }
    // The largest overshoot of a growing full tab stays inside too.
    settleIn(Phase::idle());
    // Growth starts from the settled idle tab and is looked at every 10 ms for 400 ms, as an
    // overshoot shows only in the frames between the two resting states.
    phase.set(Phase::recording(Mode::continuous));
    for (int ms = 0; ms < 400; ms += 10) {
        runtime.advance(10ms);
        EXPECT_TRUE(window.contains(paintedBounds(renderOnCanvas()))) << ms;
    }
}

TEST_F(PillViewTest, CompactContentShowsOnlyThePartInsideItsMask) {
    view.setReduceMotion(true);  // the indicator's highlight holds still on its middle bar
    // 50 for the canvas cell, 8 for the margin left of the 42-unit tab, 21 for half the tab and 3
    // for the shift: 82 units, or column 328 of the image.
    const int column = static_cast<int>((50 + 8 + 21 + 3) * scale);  // the content's centre line, shifted
    settleIn(Phase::recording(Mode::pushToTalk));
    EXPECT_EQ(brightRuns(renderOnCanvas(), column), 9);
    settleIn(Phase::processing(Mode::pushToTalk));
    // The same phase shows three bars here and five in continuous mode below, so the difference
    // comes from the mask's size.
    EXPECT_EQ(brightRuns(renderOnCanvas(), column), 3);
    // Even the full-size mask has its shoulders where the end bars lie.
    settleIn(Phase::processing(Mode::continuous));
    EXPECT_EQ(brightRuns(renderOnCanvas(), column), 5);
}

TEST_F(PillViewTest, PhaseChangesArriveCoalescedPerTurn) {
    // Runs what the view's construction left in the loop, so that the token read next changes only
    // through the phases set below.
    runtime.runUntilIdle();
    const auto token = view.timeline().animationToken();
    // Three changes before one turn of the loop must start a single animation, towards the last
    // phase. The token rises by one, and the failure and idle phases in between get no animation
    // of their own.
    phase.set(Phase::failure("x"));
    phase.set(Phase::idle());
    phase.set(Phase::recording(Mode::pushToTalk));
    EXPECT_EQ(view.timeline().animationToken(), token);  // nothing before the loop turns
    runtime.runUntilIdle();
    EXPECT_EQ(view.timeline().animationToken(), token + 1);
    EXPECT_EQ(view.timeline().frame().displayedPhase, Phase::recording(Mode::pushToTalk));
}

// The rows run on one view in turn, so each also checks that the previous text is replaced: idle
// comes right after the failure and must clear both its name and its description. Being live
// changes the name only while recording.
TEST_F(PillViewTest, SpokenLabelFollowsTheShownContent) {
    const struct {
        Phase phase;
        bool live;
        const char* name;
        const char* description;
    } cases[] = {
        {Phase::recording(Mode::pushToTalk), false, "Microphone starting", ""},
        {Phase::recording(Mode::pushToTalk), true, "Live microphone level", ""},
        {Phase::processing(Mode::pushToTalk), true, "Transcribing", ""},
        {Phase::failure("No speech was recognized."), true, "Dictation failed", "No speech was recognized."},
        {Phase::idle(), true, "", ""},
    };
    for (const auto& c : cases) {
        live.set(c.live);
        settleIn(c.phase);
        EXPECT_EQ(view.accessibleName().toStdString(), c.name);
        EXPECT_EQ(view.accessibleDescription().toStdString(), c.description);
    }
}

// What a screen reader finds through Qt's accessibility, and what pressing does.
TEST_F(PillViewTest, ScreenReadersFindAndPressTheButtonsAndReadTheFailure) {
    int accepted = 0, rejected = 0;
    DictationPillView pill{
        {phase, level, live, [&] { ++accepted; }, [&] { ++rejected; }}, runtime.clock, runtime.mainLoop};
    QAccessibleInterface* tab = QAccessible::queryAccessibleInterface(&pill);
    ASSERT_NE(tab, nullptr);
    // Besides collecting the names, this checks that the tree is consistent both ways: each child
    // reports the tab as its parent, and the tab finds the child at the index it was fetched from.
    const auto names = [&] {
        std::vector<std::string> found;
        for (int i = 0; i < tab->childCount(); ++i) {
            QAccessibleInterface* element = tab->child(i);
            found.push_back(element->text(QAccessible::Name).toStdString());
            EXPECT_EQ(tab->indexOfChild(element), i);
            EXPECT_EQ(element->parent(), tab);
        }
        return found;
    };
    const struct {
        Phase phase;
        std::vector<std::string> children;
    } cases[] = {
        {Phase::idle(), {}},
        {Phase::recording(Mode::pushToTalk), {}},
        {Phase::recording(Mode::continuous), {"Accept transcription", "Discard recording"}},
        {Phase::processing(Mode::continuous), {}},
        {Phase::failure("No speech was recognized."), {"Dictation failed"}},
    };
    for (const auto& c : cases) {
        settleIn(c.phase);
        EXPECT_EQ(names(), c.children) << static_cast<int>(c.phase.kind);
    }

    // A failure follows a failure here with a different message, so the value read from the glyph
    // has to be the new one.
    settleIn(Phase::failure("The microphone isn't available."));
    QAccessibleInterface* glyph = tab->child(0);
    ASSERT_NE(glyph, nullptr);
    EXPECT_EQ(glyph->role(), QAccessible::Graphic);
    EXPECT_EQ(glyph->text(QAccessible::Value).toStdString(), "The microphone isn't available.");

    live.set(false);
    settleIn(Phase::recording(Mode::continuous));
    QAccessibleInterface* accept = tab->child(0);
    QAccessibleInterface* discard = tab->child(1);
    ASSERT_TRUE(accept && discard);
    EXPECT_EQ(accept->role(), QAccessible::Button);
    EXPECT_TRUE(accept->state().disabled) << "until the microphone is live";
    EXPECT_FALSE(discard->state().disabled);
    // Accessibility rectangles are in screen coordinates, so the button's rectangle, which is in
    // the pill's own, is mapped before the two are compared.
    EXPECT_TRUE(pill.mapToGlobal(pill.acceptButtonRect().toAlignedRect().topLeft()) == accept->rect().topLeft());
    ASSERT_NE(accept->actionInterface(), nullptr);
    accept->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    // The loop turns before the count is checked, so a press that was merely postponed would show
    // up as well.
    runtime.runUntilIdle();
    EXPECT_EQ(accepted, 0);

    // The interface fetched earlier is kept, and its state has to follow the change without a new
    // query.
    live.set(true);
    runtime.advance(1s);
    EXPECT_FALSE(accept->state().disabled);
    EXPECT_EQ(accept->actionInterface()->actionNames(), QStringList{QAccessibleActionInterface::pressAction()});
    accept->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    runtime.runUntilIdle();
    EXPECT_EQ(accepted, 1);
    // The discard callback has run by the time doAction returns; the count is checked without a
    // turn of the loop.
    discard->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(rejected, 1);

    // Once the buttons are gone, a press through a kept interface does nothing.
    settleIn(Phase::processing(Mode::continuous));
    discard->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(rejected, 1);
    EXPECT_TRUE(discard->state().invisible);
}

// The accept button takes no click before the microphone is live, as it takes no press.
TEST_F(PillViewTest, AcceptTakesNoClickUntilTheMicrophoneIsLive) {
    int accepted = 0;
    DictationPillView pill{{phase, level, live, [&] { ++accepted; }, {}}, runtime.clock, runtime.mainLoop};
    settleIn(Phase::recording(Mode::continuous));
    const auto click = [&] {
        const QPointF at = pill.acceptButtonRect().center();
        // A device of the test's own: the one Qt would make goes at exit after the registry
        // it leaves, and crashes the process.
        static const QPointingDevice mouse("test mouse", 1, QInputDevice::DeviceType::Mouse,
                                           QPointingDevice::PointerType::Generic,
                                           QInputDevice::Capability::Position, 1, 3);
        QMouseEvent press(QEvent::MouseButtonPress, at, pill.mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier, &mouse);
        QCoreApplication::sendEvent(&pill, &press);
        runtime.runUntilIdle();
    };
    // The count carries over from one pass to the next: it stays 0 after the click on the
    // microphone that isn't live, and becomes 1 after the second click. If the first click were
    // kept for later, the second pass would see 2.
    for (const bool isLive : {false, true}) {
        live.set(isLive);
        runtime.advance(1s);
        click();
        EXPECT_EQ(accepted, isLive ? 1 : 0) << (isLive ? "live" : "not live yet");
    }
}

// Each row gives the resting state two seconds after the change, so a true value means a motion
// that goes on without end and not a transition still running. Reduced motion turns off both
// sweeps.
TEST_F(PillViewTest, FramesRunOnlyWhileSomethingMoves) {
    const struct {
        Phase phase;
        bool live;
        bool reduceMotion;
        bool animating;
    } cases[] = {
        {Phase::idle(), true, false, false},
        {Phase::recording(Mode::pushToTalk), true, false, false},  // a live level moves only when it changes
        {Phase::recording(Mode::pushToTalk), false, false, true},  // the warm-up sweep
        {Phase::recording(Mode::pushToTalk), false, true, false},
        {Phase::processing(Mode::pushToTalk), true, false, true},  // the indicator's sweep
        {Phase::processing(Mode::pushToTalk), true, true, false},
        {Phase::failure("x"), true, false, false},
    };
    for (const auto& c : cases) {
        view.setReduceMotion(c.reduceMotion);
        live.set(c.live);
        settleIn(c.phase);
        EXPECT_EQ(view.needsFrames(), c.animating) << static_cast<int>(c.phase.kind) << " live " << c.live;
    }
    settleIn(Phase::recording(Mode::pushToTalk));
    live.set(true);
    runtime.advance(1s);
    EXPECT_FALSE(view.needsFrames());
    // Unlike a phase change, a new level asks for frames at once, with no turn of the loop in
    // between. The bars have reached it within 50 ms and the frames stop again.
    level.set(0.5);
    EXPECT_TRUE(view.needsFrames());
    EXPECT_TRUE(view.isAnimating());  // the frame timer started with the change
    runtime.advance(50ms);
    EXPECT_FALSE(view.needsFrames());
}

}  // namespace
}  // namespace murmurline
