// The overlay panel on a real X server with a window manager: focus, click-through, stacking
// and screen changes. Needs DISPLAY (Xvfb with openbox in CI), xdotool and xrandr.
#include "Background/DictationPillView.h"
#include "Background/OverlayPanel.h"
#include "Background/PillWindowController.h"
#include "Platform/Linux/X11OverlayWindowSystem.h"

#include "Support/ManualRuntime.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QProcess>
#include <QScreen>

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

namespace murmurline {
namespace {

using Phase = DictationController::Phase;
using Mode = DictationController::RecordingMode;

// Overrides QT_QPA_PLATFORM whatever it was, because without xcb there would be no X window to
// inspect. The variables have to be set before the application is built, which happens on the
// first call only.
QApplication& x11Application() {
    // QApplication refers to argc and argv for as long as it lives, so these are static as well.
    static int argc = 1;
    static char name[] = "murmurline-tests";
    static char* argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "xcb");
    qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    static QApplication application(argc, argv);
    return application;
}

// Lets the X server and the window manager catch up: events are processed until `done`
// holds or `limit` milliseconds have passed.
bool waitUntil(const std::function<bool()>& done, int limit = 10000) {
    QElapsedTimer timer;
    timer.start();
    // `done` is asked first, so a condition that already holds returns at once. One that never
    // holds makes this a plain wait that, unlike a sleep, keeps Qt's events handled.
    while (!done()) {
        if (timer.elapsed() > limit) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// A normal window of another application filling the screen, the one the user dictates
// into: xev, which reports the clicks it receives.
struct TargetWindow {
    QProcess process;
    // Gathers all that has been read so far, since start and presses read the same pipe and a line
    // may arrive in pieces.
    QByteArray output;
    Window window = None;

    bool start(const QRect& screen) {
        // Line-buffered: xev's output is a pipe here.
        process.start("stdbuf", {"-oL", "xev", "-geometry",
                                 QString("%1x%2+%3+%4").arg(screen.width()).arg(screen.height()).arg(screen.x()).arg(screen.y()),
                                 "-event", "button"});
        return waitUntil([&] {
            output += process.readAllStandardOutput();
            const int at = output.indexOf("Outer window is ");
            if (at < 0) return false;
            // The marker is 16 characters long. Text such as "0x1400001, inner" is read as
            // hexadecimal up to the comma; if the number has not arrived yet the result is 0,
            // which is None, and the wait goes on.
            window = std::strtoul(output.constData() + at + 16, nullptr, 16);
            return window != None;
        });
    }
    // Counts since xev started, not since the last call.
    int presses() {
        output += process.readAllStandardOutput();
        return static_cast<int>(output.count("ButtonPress event"));
    }
    // Returns when xdotool has ended, which may be before the window manager has acted, so a
    // caller that needs the focus waits for activeWindow.
    void activate() { QProcess::execute("xdotool", {"windowactivate", QString::number(window)}); }
    ~TargetWindow() {
        process.kill();
        process.waitForFinished();
    }
};

// A connection of the tests' own, apart from Qt's, so that they see what the server and the window
// manager hold rather than what Qt believes.
struct X11 {
    Display* display = XOpenDisplay(nullptr);
    ~X11() {
        if (display) XCloseDisplay(display);
    }
    Atom atom(const char* name) const { return XInternAtom(display, name, False); }

    std::vector<unsigned long> property(Window window, const char* name, Atom type) const {
        Atom actual = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        std::vector<unsigned long> values;
        // Reads at most 64 units of 32 bits. Xlib hands format-32 data back as an array of long,
        // even where long has 64 bits, hence the cast below. A property that is missing or of
        // another type leaves the vector empty.
        if (XGetWindowProperty(display, window, atom(name), 0, 64, False, type, &actual, &format, &items, &after,
                               &data) == Success && data) {
            const auto* longs = reinterpret_cast<const unsigned long*>(data);
            values.assign(longs, longs + items);
            XFree(data);
        }
        return values;
    }
    Window activeWindow() const {
        const auto values = property(DefaultRootWindow(display), "_NET_ACTIVE_WINDOW", XA_WINDOW);
        return values.empty() ? None : values[0];
    }
    // An empty input shape takes no clicks, so 0 means they go to the window below.
    int inputRectangles(Window window) const {
        int count = 0, ordering = 0;
        XRectangle* rects = XShapeGetRectangles(display, window, ShapeInput, &count, &ordering);
        if (rects) XFree(rects);
        return count;
    }
    // The child of the root that holds `window`: the window manager's frame around it.
    Window topLevel(Window window) const {
        // Climbs until the parent is the root. A window in a frame ends at the frame, one the
        // window manager left unframed at itself; None means a query failed.
        for (;;) {
            Window root = None, parent = None, *children = nullptr;
            unsigned int count = 0;
            if (!XQueryTree(display, window, &root, &parent, &children, &count)) return None;
            if (children) XFree(children);
            if (parent == root) return window;
            window = parent;
        }
    }
    // Bottom to top.
    std::vector<Window> stacking() const {
        Window root = None, parent = None, *children = nullptr;
        unsigned int count = 0;
        // The root's children include the frames, so a framed client window has to go through
        // topLevel before it is looked for in this list.
        XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count);
        std::vector<Window> order(children, children + count);
        if (children) XFree(children);
        return order;
    }
};

void click(QPoint at) {
    QProcess::execute("xdotool", {"mousemove", QString::number(at.x()), QString::number(at.y())});
    // The pointer enters first, as a user's does; a press without it is not taken. A loaded
    // machine may take a while to deliver the enter.
    waitUntil([] { return false; }, 800);
    QProcess::execute("xdotool", {"click", "1"});
}

struct OverlayOnX11 : testing::Test {
    void SetUp() override {
        // A skip here ends SetUp before anything is made and the test body does not run; TearDown
        // then resets pointers that are still null.
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "DISPLAY is not set: these tests need an X server with a window manager";
        x11Application();
        x11 = std::make_unique<X11>();
        ASSERT_NE(x11->display, nullptr);
        target = std::make_unique<TargetWindow>();
        ASSERT_TRUE(target->start(QGuiApplication::primaryScreen()->geometry())) << "xev did not start";
        target->activate();
        ASSERT_TRUE(waitUntil([&] { return x11->activeWindow() == target->window; }))
            << "the window manager never activated a normal window";
        windowSystem = std::make_unique<X11OverlayWindowSystem>();
        controller = std::make_unique<PillWindowController>(
            phase, level, live, [this] { ++accepted; }, [this] { ++rejected; }, runtime.mainLoop, runtime.clock,
            *windowSystem);
    }
    void TearDown() override {
        // The controller was given *windowSystem, so it goes first, while that object is still
        // alive.
        controller.reset();
        target.reset();
    }
    // The order follows the change outwards: the jobs on the manual main loop, then Qt's events,
    // then a round trip on the tests' own X connection.
    void enterPhase(const Phase& p) {
        phase.set(p);
        runtime.runUntilIdle();
        QCoreApplication::processEvents();
        XSync(x11->display, False);
    }
    Window panelWindow() { return static_cast<Window>(controller->panel().winId()); }
    // Takes the view's coordinates as the panel's own, so the view has to start at the panel's top
    // left corner.
    QPoint onPanel(QPointF local) { return controller->panel().pos() + local.toPoint(); }

    ManualRuntime runtime;
    Observable<Phase> phase{Phase::idle()};
    Observable<double> level{0.3};
    Observable<bool> live{true};
    int accepted = 0, rejected = 0;
    std::unique_ptr<X11> x11;
    std::unique_ptr<TargetWindow> target;
    std::unique_ptr<X11OverlayWindowSystem> windowSystem;
    std::unique_ptr<PillWindowController> controller;
};

TEST_F(OverlayOnX11, ShowingTheOverlayAndClickingItsButtonsNeverActivateIt) {
    const Window active = x11->activeWindow();
    controller->show();
    enterPhase(Phase::recording(Mode::continuous));
    ASSERT_TRUE(waitUntil([&] { return controller->panel().isVisible() && x11->topLevel(panelWindow()) != None; }));
    runtime.advance(std::chrono::seconds(1));  // the tab has grown to its full size

    XWMHints* hints = XGetWMHints(x11->display, panelWindow());
    ASSERT_NE(hints, nullptr);
    // The flag says that `input` is filled in; `input` false then asks the window manager not to
    // give the panel the keyboard. Without the flag the false would mean nothing.
    EXPECT_TRUE(hints->flags & InputHint);
    EXPECT_FALSE(hints->input);
    XFree(hints);
    const auto states = x11->property(panelWindow(), "_NET_WM_STATE", XA_ATOM);
    // Window managers that keep no sticky state (openbox) express it by the desktop alone.
    const auto supported = x11->property(DefaultRootWindow(x11->display), "_NET_SUPPORTED", XA_ATOM);
    for (const char* state : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_STICKY", "_NET_WM_STATE_SKIP_TASKBAR",
                              "_NET_WM_STATE_SKIP_PAGER"}) {
        if (std::find(supported.begin(), supported.end(), x11->atom(state)) == supported.end()) continue;
        EXPECT_NE(std::find(states.begin(), states.end(), x11->atom(state)), states.end()) << state;
    }
    const auto desktop = x11->property(panelWindow(), "_NET_WM_DESKTOP", XA_CARDINAL);
    ASSERT_EQ(desktop.size(), 1u);
    // The property has 32 bits but arrives in a long, so the cast drops whatever fills the upper
    // half.
    EXPECT_EQ(static_cast<std::uint32_t>(desktop[0]), 0xFFFFFFFFu);  // every desktop

    // On a loaded machine the pointer's enter can arrive after the press, which the button then
    // never sees: a click is tried again until one lands.
    const auto clickUntil = [&](QPoint at, const std::function<bool()>& landed) {
        // Up to four clicks, each given 2.5 seconds; the first that lands ends the loop, which is
        // why the counters can be expected to be exactly 1. Jobs on the manual main loop are run
        // in each poll, so a handler posted there is counted too.
        for (int attempt = 0; attempt < 4; ++attempt) {
            click(at);
            if (waitUntil([&] { runtime.runUntilIdle(); return landed(); }, 2500)) return true;
        }
        return false;
    };
    ASSERT_TRUE(clickUntil(onPanel(controller->view().acceptButtonRect().center()), [&] { return accepted > 0; }))
        << "the accept button did not take the click";
    ASSERT_TRUE(clickUntil(onPanel(controller->view().discardButtonRect().center()), [&] { return rejected > 0; }));
    EXPECT_EQ(accepted, 1);
    EXPECT_EQ(rejected, 1);
    waitUntil([] { return false; }, 500);  // give the window manager its chance to move the focus
    EXPECT_EQ(x11->activeWindow(), active);
    // The target fills the screen under the panel, so it would have reported a click that fell
    // through.
    EXPECT_EQ(target->presses(), 0);
}

TEST_F(OverlayOnX11, ClicksPassThroughExceptInHandsFreeRecording) {
    controller->show();
    enterPhase(Phase::recording(Mode::pushToTalk));
    ASSERT_TRUE(waitUntil([&] { return controller->panel().isVisible(); }));
    runtime.advance(std::chrono::seconds(1));
    EXPECT_EQ(x11->inputRectangles(panelWindow()), 0);
    const QPoint tab = onPanel({DictationPillView::windowSize.width() - 6.0, DictationPillView::windowSize.height() / 2.0});
    click(tab);
    EXPECT_TRUE(waitUntil([&] { return target->presses() == 1; })) << "the click on the tab did not reach the window below";

    enterPhase(Phase::recording(Mode::continuous));
    runtime.advance(std::chrono::seconds(1));
    EXPECT_GE(x11->inputRectangles(panelWindow()), 1);
    click(tab);
    waitUntil([] { return false; }, 500);
    // Still 1, so the second click did not reach the target. The half second before this is needed
    // because a click that must not arrive can only be waited out.
    EXPECT_EQ(target->presses(), 1);

    // Same mode as before but no longer recording: the phase has to let clicks through again.
    enterPhase(Phase::processing(Mode::continuous));
    EXPECT_EQ(x11->inputRectangles(panelWindow()), 0);
}

TEST_F(OverlayOnX11, WithoutACompositorOnlyTheTabCoversTheWindowBelow) {
    if (windowSystem->isCompositing()) GTEST_SKIP() << "a compositing manager runs: the window is translucent";
    controller->show();
    enterPhase(Phase::recording(Mode::pushToTalk));
    ASSERT_TRUE(waitUntil([&] { return controller->panel().isVisible(); }));
    runtime.advance(std::chrono::seconds(1));
    controller->view().onFrame();
    waitUntil([] { return false; }, 500);
    const QImage screen = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    screen.save(MURMURLINE_BINARY_DIR "/overlay-on-x11.png");
    const QPoint origin = controller->panel().pos();
    const auto at = [&](int x, int y) { return QColor(screen.pixel(origin + QPoint(x, y))); };
    EXPECT_EQ(at(45, 97), QColor(Qt::black));  // inside the tab
    // Four points in the panel's rectangle but off the tab. With no compositor nothing blends
    // transparent pixels, so a window that covered them would hide what lies below.
    for (const QPoint outside : {QPoint(2, 2), QPoint(2, 97), QPoint(45, 3), QPoint(10, 190)})
        EXPECT_NE(at(outside.x(), outside.y()), QColor(Qt::black)) << outside.x() << "," << outside.y();
}

TEST_F(OverlayOnX11, StaysAboveANormalWindowAndFollowsAScreenChange) {
    controller->show();
    enterPhase(Phase::recording(Mode::pushToTalk));
    ASSERT_TRUE(waitUntil([&] { return controller->panel().isVisible() && x11->topLevel(panelWindow()) != None; }));
    // Activation normally raises a window, which would bury a panel that had no special place in
    // the stack.
    target->activate();
    waitUntil([] { return false; }, 500);
    const auto order = x11->stacking();
    const auto position = [&](Window w) { return std::find(order.begin(), order.end(), x11->topLevel(w)) - order.begin(); };
    EXPECT_GT(position(panelWindow()), position(target->window));

    QProcess::execute("xrandr", {"--newmode", "1024x768", "63.50", "1024", "1072", "1176", "1328", "768", "771", "775", "798",
                                 "-hsync", "+vsync"});
    QProcess::execute("xrandr", {"--addmode", "screen", "1024x768"});
    // The starting size must differ from 1024x768, or the geometry never changes and the wait runs
    // out.
    const QRect before = QGuiApplication::primaryScreen()->geometry();
    QProcess::execute("xrandr", {"--output", "screen", "--mode", "1024x768"});
    const bool changed = waitUntil([&] { return QGuiApplication::primaryScreen()->geometry() != before; });
    runtime.runUntilIdle();
    const QRect after = QGuiApplication::primaryScreen()->geometry();
    // Put back before the assertion, which on failure would leave the test with the screen still
    // changed. No Qt event is handled after this, so the panel still has the place it took for
    // `after`.
    QProcess::execute("xrandr", {"--output", "screen", "--mode", QString("%1x%2").arg(before.width()).arg(before.height())});
    ASSERT_TRUE(changed) << "the screen did not change size";
    EXPECT_EQ(controller->panel().pos(), PillWindowController::panelOrigin(after, controller->panel().size()));
    EXPECT_EQ(after.size(), QSize(1024, 768));
}

// Two monitors side by side on the one X screen, for as long as it lives.
struct SplitScreen {
    bool split() {
        const QRect whole = QGuiApplication::primaryScreen()->geometry();
        half = whole.width() / 2;
        // Pixels over millimetres, to which the offset is added: a screen of 1280x800 gives
        // 640/100x800/100+0+0 on the left and 640/100x800/100+640+0 on the right.
        const QString size = QString("%1/100x%2/100").arg(half).arg(whole.height());
        if (QProcess::execute("xrandr", {"--setmonitor", "murmurline-left", size + "+0+0", "screen"}) != 0 ||
            QProcess::execute("xrandr", {"--setmonitor", "murmurline-right", size + QString("+%1+0").arg(half), "none"}) != 0)
            return false;
        active = true;
        // The end of xrandr does not mean that Qt has seen the monitors, and the test asks Qt for
        // its screens.
        return waitUntil([] { return QGuiApplication::screens().size() == 2; });
    }
    ~SplitScreen() {
        if (!active) return;
        QProcess::execute("xrandr", {"--delmonitor", "murmurline-right"});
        QProcess::execute("xrandr", {"--delmonitor", "murmurline-left"});
        // Later tests size their window by the primary screen, so Qt must see the one whole screen
        // again first.
        waitUntil([] { return QGuiApplication::screens().size() == 1; });
    }
    int half = 0;
    bool active = false;
};

TEST_F(OverlayOnX11, SitsOnTheScreenOfTheFocusedWindowAndFollowsItBetweenDictations) {
    // Declared in the test's body so that its destructor merges the monitors again also when an
    // assertion leaves early.
    SplitScreen screens;
    if (!screens.split()) GTEST_SKIP() << "the X server made no second monitor (xrandr --setmonitor)";
    const auto screenAt = [](QPoint point) { return QGuiApplication::screenAt(point)->geometry(); };
    const QRect left = screenAt(QPoint(10, 10)), right = screenAt(QPoint(screens.half + 10, 10));
    ASSERT_NE(left, right);
    // The pointer stays on the left: the focused window decides.
    QProcess::execute("xdotool", {"mousemove", "10", "10"});
    // The target filled the whole screen; at 300x200 and 40,60 it can lie on the left monitor
    // alone.
    QProcess::execute("xdotool", {"windowsize", QString::number(target->window), "300", "200"});
    QProcess::execute("xdotool", {"windowmove", QString::number(target->window), "40", "60"});
    TargetWindow onTheRight;
    ASSERT_TRUE(onTheRight.start(QRect(right.x() + 60, 80, 300, 200))) << "xev did not start";
    onTheRight.activate();
    ASSERT_TRUE(waitUntil([&] { return x11->activeWindow() == onTheRight.window; }));

    controller->show();
    enterPhase(Phase::recording(Mode::pushToTalk));
    EXPECT_EQ(controller->panel().pos(), PillWindowController::panelOrigin(right, controller->panel().size()));
    enterPhase(Phase::idle());

    // Between two dictations the user goes to the window on the left.
    target->activate();
    ASSERT_TRUE(waitUntil([&] { return x11->activeWindow() == target->window; }));
    // The place is chosen anew for this dictation. The window on the right is still open, so the
    // focus alone makes the difference.
    enterPhase(Phase::recording(Mode::gesturePending));
    EXPECT_EQ(controller->panel().pos(), PillWindowController::panelOrigin(left, controller->panel().size()));
}

}  // namespace
}  // namespace murmurline
