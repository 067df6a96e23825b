#include "App/Shell/DesktopShell.h"

#include "App/Shell/AppCoordinator.h"
#include "Platform/Linux/X11Desktops.h"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>

namespace murmurline {

DesktopShell::DesktopShell(HomeWindowFactory home, SetupWindowFactory setup, OverlayFactory overlay)
    : makeHomeWindow_(std::move(home)), makeSetupWindow_(std::move(setup)), makeOverlay_(std::move(overlay)) {}

DesktopShell::~DesktopShell() = default;

void DesktopShell::setCoordinator(std::weak_ptr<AppCoordinator> coordinator) { coordinator_ = std::move(coordinator); }

void DesktopShell::installStatusItem() {
    if (!statusItem_) {
        statusItem_ = std::make_unique<StatusItem>(
            [weak = coordinator_] {
                auto coordinator = weak.lock();
                return coordinator ? coordinator->statusMenuRows() : std::vector<StatusMenu::Row>{};
            },
            [weak = coordinator_](const StatusMenu::Row& row) {
                if (auto coordinator = weak.lock()) coordinator->choose(row);
            },
            [weak = coordinator_] {
                // A click on the icon is a reopen, as a click on a Dock icon is.
                if (auto coordinator = weak.lock()) coordinator->showPrimaryWindow();
            });
    }
    statusItem_->setRecording(recording_);
    statusItem_->install();
}

void DesktopShell::removeStatusItem() {
    if (!statusItem_) return;
    // Chosen from its own menu ("Run Setup Again…"), the item is still delivering the click.
    statusItem_->remove();
    statusItem_.release()->deleteLater();
}

bool DesktopShell::hasStatusItem() const { return statusItem_ != nullptr; }

void DesktopShell::refreshStatusMenu() {
    if (statusItem_) statusItem_->refresh();
}

void DesktopShell::createOverlay(DictationController& controller) {
    if (!overlay_) overlay_ = makeOverlay_(controller);
    // The tray icon changes colour while the microphone records, in every recording mode.
    const auto follow = [this](const DictationController::Phase& phase) {
        recording_ = phase.kind == DictationController::Phase::Kind::recording;
        if (statusItem_) statusItem_->setRecording(recording_);
    };
    phaseSubscription_ = controller.phase.subscribe(follow);
    follow(controller.phase.value());
}

void DesktopShell::showOverlay() {
    if (overlay_) overlay_->show();
}

void DesktopShell::hideOverlay() {
    if (overlay_) overlay_->hide();
}

void DesktopShell::closeOverlay() {
    if (overlay_) overlay_->close();
}

void DesktopShell::centre(QWidget& window) {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect available = screen->availableGeometry();
    window.move(available.center() - QPoint(window.width() / 2, window.height() / 2));
}

void DesktopShell::bringToFront(QWidget& window) {
    // To the desktop in view first: asked by an application to show a window that sits on
    // another desktop, a window manager may only mark it as wanting attention (openbox does).
    if (window.internalWinId() != 0) x11::moveToCurrentDesktop(qtX11Display(), window.internalWinId());
    // Showing alone leaves a minimized window iconified: lifting the state maps it again, which
    // the window manager takes as a request to restore it.
    if (window.isMinimized()) window.setWindowState(window.windowState() & ~Qt::WindowMinimized);
    window.show();
    window.raise();
    window.activateWindow();
}

void DesktopShell::showHomeWindow(const std::shared_ptr<HomeViewModel>& model) {
    if (!homeWindow_) {
        homeWindow_ = makeHomeWindow_(model);
        centre(*homeWindow_);
    }
    bringToFront(*homeWindow_);
}

void DesktopShell::orderOutHomeWindow() {
    if (homeWindow_) homeWindow_->hide();
}

void DesktopShell::closeHomeWindow() {
    if (homeWindow_) homeWindow_->hide();
}

void DesktopShell::showSetupWindow(const std::shared_ptr<OnboardingViewModel>& model) {
    if (setupWindow_) closeSetupWindow();
    setupWindow_ = makeSetupWindow_(model);
    centre(*setupWindow_);
    bringToFront(*setupWindow_);
}

void DesktopShell::reshowSetupWindow() {
    if (!setupWindow_) return;
    centre(*setupWindow_);
    bringToFront(*setupWindow_);
}

bool DesktopShell::isSetupWindowVisible() const { return setupWindow_ && setupWindow_->isVisible(); }

void DesktopShell::closeSetupWindow() {
    if (!setupWindow_) return;
    setupWindow_->hide();
    // The call may come from one of the window's own button handlers.
    setupWindow_.release()->deleteLater();
}

// exit, not quit: quit asks every window to close first, and the setup window refuses.
void DesktopShell::quit() { QCoreApplication::exit(0); }

}  // namespace murmurline
