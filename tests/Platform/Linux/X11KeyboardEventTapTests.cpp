// The X11 keyboard watch against a real X server (Xvfb), keys typed through XTest.
#include "Concurrency/ManualClock.h"
#include "Platform/Linux/X11KeyboardEventTap.h"

#include <gtest/gtest.h>

#include <linux/input.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace murmurline {
namespace {

using Kind = KeyboardEventTap::KeyEvent::Kind;

// X key codes are the kernel's codes plus 8: KEY_RIGHTCTRL is 97, so X calls it 105. XTest and
// window events use the X code, while the events and the trigger of the watch use the kernel's.
constexpr int xRightControl = KEY_RIGHTCTRL + 8;
constexpr int xEscape = KEY_ESC + 8;
constexpr int xLetterA = KEY_A + 8;

// The test's thread types keys and reads what its own focused window receives, while the watch
// runs on a second thread and records what it sees. Comparing the two shows which keys were kept
// back.
class X11Tap : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "DISPLAY is unset: these tests need an X server (Xvfb).";
        display_ = XOpenDisplay(nullptr);
        ASSERT_NE(display_, nullptr);
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 200, 200, 0, 0, 0);
        XSelectInput(display_, window_, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
        XMapWindow(display_, window_);
        XEvent event;
        // Focus can be given only to a viewable window; on one not yet mapped, XSetInputFocus
        // raises an X error, which by default ends the process.
        do XWindowEvent(display_, window_, StructureNotifyMask, &event);
        while (event.type != MapNotify);
        XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
        XSync(display_, False);

        tap_ = std::make_unique<X11KeyboardEventTap>(clock);
        std::string whyNot;
        // Opened on the test's thread before the watch's thread exists, so a refusal fails SetUp
        // with its reason and no thread has to be cleaned up.
        ASSERT_TRUE(tap_->open(whyNot)) << whyNot;
        ASSERT_TRUE(tap_->canConsume());
        thread_ = std::thread([this] {
            tap_->run([this](const KeyboardEventTap::KeyEvent& event) {
                // The mutex stays locked while `verdict` runs. A filter must therefore not call
                // seen() or type(), which would lock it again on the same thread.
                std::lock_guard lock(mutex_);
                seen_.push_back(event);
                changed_.notify_all();
                return verdict ? verdict(event) : KeyboardEventTap::Verdict::pass;
            });
        });
    }
    // Also runs after SetUp has skipped or failed halfway, hence the checks. The watch is stopped
    // before the join, which would otherwise wait for run() without end.
    void TearDown() override {
        if (tap_) tap_->stop();
        if (thread_.joinable()) thread_.join();
        if (display_) XCloseDisplay(display_);
    }

    // Types one key transition and waits until the watch has seen it.
    void type(int xKeyCode, bool press) {
        std::unique_lock lock(mutex_);
        // The count is taken before the key is sent, so an event that arrives at once is still
        // noticed. The lock is let go in between because the handler needs it to record the event.
        const std::size_t before = seen_.size();
        lock.unlock();
        XTestFakeKeyEvent(display_, static_cast<unsigned>(xKeyCode), press, CurrentTime);
        XSync(display_, False);
        lock.lock();
        // Waking up needs the mutex, which the handler holds until it has its verdict, so the
        // filter has already decided about this key when type() returns.
        ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(5), [&] { return seen_.size() > before; }))
            << "the watch never saw key " << xKeyCode;
    }
    void tap(int xKeyCode) {
        type(xKeyCode, true);
        type(xKeyCode, false);
    }

    // The key events the focused window received: (X key code, pressed).
    std::vector<std::pair<int, bool>> windowKeys() {
        std::vector<std::pair<int, bool>> keys;
        for (const auto& key : windowKeyEvents()) keys.emplace_back(key.code, key.press);
        return keys;
    }
    struct WindowKey {
        int code;
        bool press;
        bool control;  // Control in the event's modifier state
        bool operator==(const WindowKey&) const = default;
    };
    // Takes the events off the queue, so each call returns only what has arrived since the one
    // before. The XSync first brings in what the server has already sent.
    std::vector<WindowKey> windowKeyEvents() {
        XSync(display_, False);
        std::vector<WindowKey> keys;
        XEvent event;
        while (XCheckWindowEvent(display_, window_, KeyPressMask | KeyReleaseMask, &event))
            keys.push_back({static_cast<int>(event.xkey.keycode), event.type == KeyPress,
                            (event.xkey.state & ControlMask) != 0});
        return keys;
    }

    // Returns a copy made under the lock, as the watch's thread may still be appending.
    std::vector<KeyboardEventTap::KeyEvent> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

    // Declared before tap_, which is built on it, and so destroyed after it.
    ManualClock clock;
    std::unique_ptr<X11KeyboardEventTap> tap_;
    // The filter's answer; every key passes without one. Set before typing.
    std::function<KeyboardEventTap::Verdict(const KeyboardEventTap::KeyEvent&)> verdict;

private:
    Display* display_ = nullptr;
    Window window_ = 0;
    std::thread thread_;
    // Guards seen_, which both threads use.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<KeyboardEventTap::KeyEvent> seen_;
};

TEST_F(X11Tap, TheTriggerKeyIsKeptFromTheFocusedWindowWhileOtherKeysPass) {
    // No key was named when the watch was created, so this is its default trigger.
    EXPECT_EQ(tap_->triggerKeyCode(), KEY_RIGHTCTRL);
    EXPECT_FALSE(tap_->isTriggerKeyDown());
    type(xRightControl, true);
    EXPECT_TRUE(tap_->isTriggerKeyDown());
    type(xRightControl, false);
    EXPECT_FALSE(tap_->isTriggerKeyDown());
    tap(xLetterA);

    EXPECT_EQ(windowKeys(), (std::vector<std::pair<int, bool>>{{xLetterA, true}, {xLetterA, false}}));
    std::vector<KeyboardEventTap::KeyEvent> events;  // the raw events of the whole server
    // Leaves out keys the test did not type, which would upset the count of four.
    for (const auto& event : seen())
        if (event.keyCode == KEY_RIGHTCTRL || event.keyCode == KEY_A) events.push_back(event);
    ASSERT_EQ(events.size(), 4u);
    const struct { Kind kind; int code; } expected[] = {
        {Kind::keyDown, KEY_RIGHTCTRL}, {Kind::keyUp, KEY_RIGHTCTRL}, {Kind::keyDown, KEY_A}, {Kind::keyUp, KEY_A}};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(events[i].kind, expected[i].kind) << i;
        EXPECT_EQ(events[i].keyCode, expected[i].code) << i;
        EXPECT_FALSE(events[i].autorepeat) << i;
        // Nothing advances the manual clock, so one value fits all four events.
        EXPECT_EQ(events[i].timestamp, clock.now()) << "stamped on the injected clock";
    }
}

// A filter that hands every key typed while Right Control is held to the focused window as a
// chord: the window gets the key with Control in its state, and the rest of the hold as well.
TEST_F(X11Tap, AChordWithTheTriggerReachesTheFocusedWindow) {
    bool triggerHeld = false;
    verdict = [&triggerHeld](const KeyboardEventTap::KeyEvent& event) {
        if (event.keyCode == KEY_RIGHTCTRL) {
            triggerHeld = event.kind == Kind::keyDown;
            return KeyboardEventTap::Verdict::consume;
        }
        // While the trigger is held, A down gives passAfterTriggerPress and A up gives pass; the
        // same follows for C. Repeats of a held key are passed plainly, so only the first press
        // asks for the trigger to go ahead of it.
        return triggerHeld && event.kind == Kind::keyDown && !event.autorepeat
                   ? KeyboardEventTap::Verdict::passAfterTriggerPress
                   : KeyboardEventTap::Verdict::pass;
    };
    constexpr int xLetterC = KEY_C + 8;
    type(xRightControl, true);
    tap(xLetterA);
    tap(xLetterC);
    type(xRightControl, false);
    // X reports the modifiers as they were just before an event, which is why the release of Right
    // Control itself still carries Control. The press of Right Control is not among the window's
    // events.
    EXPECT_EQ(windowKeyEvents(), (std::vector<WindowKey>{{xLetterA, true, true},
                                                         {xLetterA, false, true},
                                                         {xLetterC, true, true},
                                                         {xLetterC, false, true},
                                                         {xRightControl, false, true}}));

    // The trigger is grabbed again: held alone, it is kept from the window as before.
    type(xRightControl, true);
    type(xRightControl, false);
    tap(xLetterA);
    // Control is absent from A's state, so nothing of the earlier chord is left behind.
    EXPECT_EQ(windowKeyEvents(), (std::vector<WindowKey>{{xLetterA, true, false}, {xLetterA, false, false}}));
}

// A trigger that is no modifier (F13) keeps what is typed during its hold from the window.
TEST(X11TapPreference, KeysTypedDuringTheHoldOfATriggerThatIsNoModifierAreKept) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "DISPLAY is unset: these tests need an X server (Xvfb).";
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 200, 200, 0, 0, 0);
    XSelectInput(display, window, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
    XMapWindow(display, window);
    XEvent event;
    do XWindowEvent(display, window, StructureNotifyMask, &event);
    while (event.type != MapNotify);
    // As in the fixture, the window must be mapped before it can take the focus.
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    XSync(display, False);

    ManualClock clock;
    X11KeyboardEventTap tap(clock, "KEY_F13");
    std::string whyNot;
    ASSERT_TRUE(tap.open(whyNot)) << whyNot;
    std::mutex mutex;
    std::condition_variable changed;
    int seen = 0;
    std::thread thread([&] {
        // Asks for every key to be passed on, so an empty window queue at the end is the watch's
        // own doing and not the filter's.
        tap.run([&](const KeyboardEventTap::KeyEvent&) {
            std::lock_guard lock(mutex);
            ++seen;
            changed.notify_all();
            return KeyboardEventTap::Verdict::passAfterTriggerPress;
        });
    });
    const unsigned xF13 = KEY_F13 + 8;
    // The keys are sent without waiting for the watch in between; the wait below covers all four
    // together.
    for (const auto& [key, press] : std::vector<std::pair<unsigned, bool>>{
             {xF13, true}, {xLetterA, true}, {xLetterA, false}, {xF13, false}}) {
        XTestFakeKeyEvent(display, key, press, CurrentTime);
        XSync(display, False);
    }
    {
        std::unique_lock lock(mutex);
        // An EXPECT, not an ASSERT: returning early would destroy a thread that is still joinable,
        // which terminates the process. The test has to go on to stop() and join().
        EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return seen >= 4; }));
    }
    XSync(display, False);
    int windowKeys = 0;
    while (XCheckWindowEvent(display, window, KeyPressMask | KeyReleaseMask, &event)) ++windowKeys;
    EXPECT_EQ(windowKeys, 0);
    tap.stop();
    thread.join();
    XCloseDisplay(display);
}

TEST_F(X11Tap, EscapeIsKeptFromTheFocusedWindowOnlyWhileCaptureIsOn) {
    using Keys = std::vector<std::pair<int, bool>>;
    // With capture off, Escape is an ordinary key; this also shows that the window does receive
    // it.
    tap(xEscape);
    EXPECT_EQ(windowKeys(), (Keys{{xEscape, true}, {xEscape, false}})) << "capture off";

    tap_->setEscapeCaptureEnabled(true);
    tap(xEscape);
    EXPECT_EQ(windowKeys(), Keys{}) << "capture on";

    // Switched off between down and up: the press that began under capture keeps its release.
    type(xEscape, true);
    // Were the release let through, the window would get an Escape up without its down, and the
    // list would hold {9, false}.
    tap_->setEscapeCaptureEnabled(false);
    type(xEscape, false);
    EXPECT_EQ(windowKeys(), Keys{}) << "capture switched off while held";

    // A complete new press passes again, so the capture of the held key ended with its release.
    tap(xEscape);
    EXPECT_EQ(windowKeys(), (Keys{{xEscape, true}, {xEscape, false}})) << "capture off again";
}

TEST(X11TapPreference, KeysThatX11CannotSeeOrThatDoNotExistAreRefusedWithAReason) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "DISPLAY is unset: these tests need an X server (Xvfb).";
    ManualClock clock;
    // Each reason is only a part of the expected message, which may say more around it.
    const struct { const char* name; const char* reason; } cases[] = {
        {"KEY_FN", "X11 cannot see KEY_FN"},
        {"KEY_NO_SUCH_KEY", "names no key"},
    };
    for (const auto& c : cases) {
        // An unusable name does not fail construction; it is open() that refuses it and fills in
        // the reason.
        X11KeyboardEventTap tap(clock, c.name);
        std::string whyNot;
        EXPECT_FALSE(tap.open(whyNot)) << c.name;
        EXPECT_NE(whyNot.find(c.reason), std::string::npos) << whyNot;
    }
    // The counterpart to the refusals: a name that X11 can see opens, and the trigger is reported
    // as the kernel's code, without the 8 added for X.
    X11KeyboardEventTap f13(clock, "KEY_F13");
    std::string whyNot;
    EXPECT_TRUE(f13.open(whyNot)) << whyNot;
    EXPECT_EQ(f13.triggerKeyCode(), KEY_F13);
}

}  // namespace
}  // namespace murmurline
