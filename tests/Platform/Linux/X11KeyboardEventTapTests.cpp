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
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace murmurline {
namespace {

using Kind = KeyboardEventTap::KeyEvent::Kind;

constexpr int xRightControl = KEY_RIGHTCTRL + 8;
constexpr int xEscape = KEY_ESC + 8;
constexpr int xLetterA = KEY_A + 8;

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
        do XWindowEvent(display_, window_, StructureNotifyMask, &event);
        while (event.type != MapNotify);
        XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
        XSync(display_, False);

        tap_ = std::make_unique<X11KeyboardEventTap>(clock);
        std::string whyNot;
        ASSERT_TRUE(tap_->open(whyNot)) << whyNot;
        ASSERT_TRUE(tap_->canConsume());
        thread_ = std::thread([this] {
            tap_->run([this](const KeyboardEventTap::KeyEvent& event) {
                std::lock_guard lock(mutex_);
                seen_.push_back(event);
                changed_.notify_all();
                return KeyboardEventTap::Verdict::pass;
            });
        });
    }
    void TearDown() override {
        if (tap_) tap_->stop();
        if (thread_.joinable()) thread_.join();
        if (display_) XCloseDisplay(display_);
    }

    // Types one key transition and waits until the watch has seen it.
    void type(int xKeyCode, bool press) {
        std::unique_lock lock(mutex_);
        const std::size_t before = seen_.size();
        lock.unlock();
        XTestFakeKeyEvent(display_, static_cast<unsigned>(xKeyCode), press, CurrentTime);
        XSync(display_, False);
        lock.lock();
        ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(5), [&] { return seen_.size() > before; }))
            << "the watch never saw key " << xKeyCode;
    }
    void tap(int xKeyCode) {
        type(xKeyCode, true);
        type(xKeyCode, false);
    }

    // The key events the focused window received: (X key code, pressed).
    std::vector<std::pair<int, bool>> windowKeys() {
        XSync(display_, False);
        std::vector<std::pair<int, bool>> keys;
        XEvent event;
        while (XCheckWindowEvent(display_, window_, KeyPressMask | KeyReleaseMask, &event))
            keys.emplace_back(static_cast<int>(event.xkey.keycode), event.type == KeyPress);
        return keys;
    }

    std::vector<KeyboardEventTap::KeyEvent> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

    ManualClock clock;
    std::unique_ptr<X11KeyboardEventTap> tap_;

private:
    Display* display_ = nullptr;
    Window window_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<KeyboardEventTap::KeyEvent> seen_;
};

TEST_F(X11Tap, TheTriggerKeyIsKeptFromTheFocusedWindowWhileOtherKeysPass) {
    EXPECT_EQ(tap_->triggerKeyCode(), KEY_RIGHTCTRL);
    EXPECT_FALSE(tap_->isTriggerKeyDown());
    type(xRightControl, true);
    EXPECT_TRUE(tap_->isTriggerKeyDown());
    type(xRightControl, false);
    EXPECT_FALSE(tap_->isTriggerKeyDown());
    tap(xLetterA);

    EXPECT_EQ(windowKeys(), (std::vector<std::pair<int, bool>>{{xLetterA, true}, {xLetterA, false}}));
    std::vector<KeyboardEventTap::KeyEvent> events;  // the raw events of the whole server
    for (const auto& event : seen())
        if (event.keyCode == KEY_RIGHTCTRL || event.keyCode == KEY_A) events.push_back(event);
    ASSERT_EQ(events.size(), 4u);
    const struct { Kind kind; int code; } expected[] = {
        {Kind::keyDown, KEY_RIGHTCTRL}, {Kind::keyUp, KEY_RIGHTCTRL}, {Kind::keyDown, KEY_A}, {Kind::keyUp, KEY_A}};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(events[i].kind, expected[i].kind) << i;
        EXPECT_EQ(events[i].keyCode, expected[i].code) << i;
        EXPECT_FALSE(events[i].autorepeat) << i;
        EXPECT_EQ(events[i].timestamp, clock.now()) << "stamped on the injected clock";
    }
}

TEST_F(X11Tap, EscapeIsKeptFromTheFocusedWindowOnlyWhileCaptureIsOn) {
    using Keys = std::vector<std::pair<int, bool>>;
    tap(xEscape);
    EXPECT_EQ(windowKeys(), (Keys{{xEscape, true}, {xEscape, false}})) << "capture off";

    tap_->setEscapeCaptureEnabled(true);
    tap(xEscape);
    EXPECT_EQ(windowKeys(), Keys{}) << "capture on";

    // Switched off between down and up: the press that began under capture keeps its release.
    type(xEscape, true);
    tap_->setEscapeCaptureEnabled(false);
    type(xEscape, false);
    EXPECT_EQ(windowKeys(), Keys{}) << "capture switched off while held";

    tap(xEscape);
    EXPECT_EQ(windowKeys(), (Keys{{xEscape, true}, {xEscape, false}})) << "capture off again";
}

TEST(X11TapPreference, KeysThatX11CannotSeeOrThatDoNotExistAreRefusedWithAReason) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "DISPLAY is unset: these tests need an X server (Xvfb).";
    ManualClock clock;
    const struct { const char* name; const char* reason; } cases[] = {
        {"KEY_FN", "X11 cannot see KEY_FN"},
        {"KEY_NO_SUCH_KEY", "names no key"},
    };
    for (const auto& c : cases) {
        X11KeyboardEventTap tap(clock, c.name);
        std::string whyNot;
        EXPECT_FALSE(tap.open(whyNot)) << c.name;
        EXPECT_NE(whyNot.find(c.reason), std::string::npos) << whyNot;
    }
    X11KeyboardEventTap f13(clock, "KEY_F13");
    std::string whyNot;
    EXPECT_TRUE(f13.open(whyNot)) << whyNot;
    EXPECT_EQ(f13.triggerKeyCode(), KEY_F13);
}

}  // namespace
}  // namespace murmurline
