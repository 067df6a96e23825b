#include "App/Shell/DesktopShell.h"
#include "App/Shell/StatusItem.h"
#include "Background/ControllerFixture.h"
#include "Support/OffscreenApplication.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>

#include <functional>

namespace murmurline {
namespace {

// The shell over a real dictation controller, with the overlay and windows left out: only the
// tray's icon is looked at.
class DesktopShellTest : public ControllerFixture {
protected:
    static void SetUpTestSuite() { offscreenApplication(); }

    DesktopShell shell{[](const std::shared_ptr<HomeViewModel>&) { return std::unique_ptr<QWidget>(); },
                       [](const std::shared_ptr<OnboardingViewModel>&) { return std::unique_ptr<QWidget>(); },
                       [](DictationController&) { return std::unique_ptr<PillWindowController>(); }};

    // Which of the two icons the tray shows now, told by its pixels.
    bool trayShowsRecording() const {
        const auto pixels = [](const QIcon& icon) {
            return icon.pixmap(22, 22).toImage().convertToFormat(QImage::Format_ARGB32);
        };
        const QImage shown = pixels(shell.statusItem()->shownIcon());
        const bool recording = shown == pixels(StatusItem::trayIcon(true));
        EXPECT_NE(recording, shown == pixels(StatusItem::trayIcon(false))) << "the tray shows one of its two icons";
        return recording;
    }
};

TEST_F(DesktopShellTest, TheTrayIconShowsARecordingWhileTheMicrophoneRecords) {
    shell.createOverlay(*controller);
    shell.installStatusItem();
    ASSERT_NE(shell.statusItem(), nullptr);
    EXPECT_FALSE(trayShowsRecording());

    record(1600, 0.25f, Mode::continuous);
    ASSERT_EQ(controller->phase.value(), Phase::recording(Mode::continuous));
    EXPECT_TRUE(trayShowsRecording());

    // An item made again (after setup ran again) shows what is going on at once.
    shell.removeStatusItem();
    shell.installStatusItem();
    EXPECT_TRUE(trayShowsRecording());

    controller->reject();
    settle();
    ASSERT_EQ(controller->phase.value(), Phase::idle());
    EXPECT_FALSE(trayShowsRecording());
}

// The shell with windows of its own, for what it does to them.
class DesktopShellWindowsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { offscreenApplication(); }

    DesktopShell shell{[](const std::shared_ptr<HomeViewModel>&) { return std::make_unique<QWidget>(); },
                       [](const std::shared_ptr<OnboardingViewModel>&) { return std::make_unique<QWidget>(); },
                       [](DictationController&) { return std::unique_ptr<PillWindowController>(); }};
};

// Reopening (a click on the tray icon, a second launch) brings a minimized window back, not
// only in front while it stays an icon.
TEST_F(DesktopShellWindowsTest, ReopeningRestoresAMinimizedWindow) {
    struct Case {
        const char* name;
        std::function<QWidget*(DesktopShell&)> open;
        std::function<void(DesktopShell&)> reopen;
    } cases[] = {
        {"home",
         [](DesktopShell& shell) {
             shell.showHomeWindow(nullptr);
             return shell.homeWindow();
         },
         [](DesktopShell& shell) { shell.showHomeWindow(nullptr); }},
        {"setup",
         [](DesktopShell& shell) {
             shell.showSetupWindow(nullptr);
             return shell.setupWindow();
         },
         [](DesktopShell& shell) { shell.reshowSetupWindow(); }},
    };
    for (const auto& c : cases) {
        QWidget* window = c.open(shell);
        ASSERT_NE(window, nullptr) << c.name;
        window->showMinimized();
        ASSERT_TRUE(window->isMinimized()) << c.name;
        c.reopen(shell);
        EXPECT_FALSE(window->isMinimized()) << c.name;
        EXPECT_TRUE(window->isVisible()) << c.name;
    }
}

}  // namespace
}  // namespace murmurline
