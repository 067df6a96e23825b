#pragma once

#include "App/Shell/AppShell.h"
#include "App/Shell/StatusItem.h"
#include "Background/PillWindowController.h"

#include <QWidget>

#include <functional>
#include <memory>

namespace murmurline {

class AppCoordinator;

// The coordinator's desktop in Qt widgets: the tray's status item, the overlay panel and the
// two windows. Windows are made by the factories given, once, and kept when closed.
class DesktopShell final : public AppShell {
public:
    using HomeWindowFactory = std::function<std::unique_ptr<QWidget>(const std::shared_ptr<HomeViewModel>&)>;
    using SetupWindowFactory =
        std::function<std::unique_ptr<QWidget>(const std::shared_ptr<OnboardingViewModel>&)>;
    using OverlayFactory = std::function<std::unique_ptr<PillWindowController>(DictationController&)>;

    DesktopShell(HomeWindowFactory home, SetupWindowFactory setup, OverlayFactory overlay);
    ~DesktopShell() override;

    // The menu's rows and actions come from the coordinator, which is made after the shell.
    void setCoordinator(std::weak_ptr<AppCoordinator> coordinator);

    void installStatusItem() override;
    void removeStatusItem() override;
    bool hasStatusItem() const override;
    void refreshStatusMenu() override;

    void createOverlay(DictationController& controller) override;
    void showOverlay() override;
    void hideOverlay() override;
    void closeOverlay() override;

    void showHomeWindow(const std::shared_ptr<HomeViewModel>& model) override;
    void orderOutHomeWindow() override;
    void closeHomeWindow() override;

    void showSetupWindow(const std::shared_ptr<OnboardingViewModel>& model) override;
    void reshowSetupWindow() override;
    bool isSetupWindowVisible() const override;
    void closeSetupWindow() override;

    void quit() override;

    QWidget* homeWindow() const { return homeWindow_.get(); }
    QWidget* setupWindow() const { return setupWindow_.get(); }
    StatusItem* statusItem() const { return statusItem_.get(); }

private:
    static void centre(QWidget& window);
    static void bringToFront(QWidget& window);

    HomeWindowFactory makeHomeWindow_;
    SetupWindowFactory makeSetupWindow_;
    OverlayFactory makeOverlay_;
    std::weak_ptr<AppCoordinator> coordinator_;
    std::unique_ptr<StatusItem> statusItem_;
    std::unique_ptr<PillWindowController> overlay_;
    Subscription phaseSubscription_;
    bool recording_ = false;
    std::unique_ptr<QWidget> homeWindow_;
    std::unique_ptr<QWidget> setupWindow_;
};

}  // namespace murmurline
