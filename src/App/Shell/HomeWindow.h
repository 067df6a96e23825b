#pragma once

#include "App/Shell/HomeView.h"
#include "App/Shell/StatusMenu.h"

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QAbstractButton;
class QMenu;
class QPushButton;

namespace murmurline {

// The home window: the home view, and, on a desktop without a tray, a row with the tray
// menu's own actions, since otherwise nothing would let the user quit, pick a microphone or
// run setup again. Closing it only hides it; the application keeps running.
class HomeWindow final : public QWidget {
public:
    static constexpr const char* title = "Vocalith";

    // The status menu's rows and what choosing one does, as the tray item is given them.
    struct TraylessActions {
        std::function<std::vector<StatusMenu::Row>()> rows;
        std::function<void(const StatusMenu::Row&)> chosen;
    };

    HomeWindow(std::shared_ptr<HomeViewModel> model, UsageStatistics& statistics,
               std::shared_ptr<AppUpdater> updater, Executor& mainLoop,
               std::optional<TraylessActions> traylessActions = std::nullopt,
               AppUpdater::WallClock now = [] { return std::chrono::system_clock::now(); },
               QWidget* parent = nullptr);
    ~HomeWindow() override;

    HomeView& view() const { return *view_; }

    // Rebuilds the action row from the rows; also done each time the window shows.
    void refreshActions();
    // The action row's buttons, in the rows' order; empty with a tray.
    std::vector<QAbstractButton*> actionButtons() const { return actionButtons_; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void fillMenu(QMenu& menu, const std::vector<StatusMenu::Row>& rows);

    HomeView* view_ = nullptr;
    std::optional<TraylessActions> actions_;
    QWidget* actionRow_ = nullptr;
    std::vector<QAbstractButton*> actionButtons_;
    std::unique_ptr<QMenu> microphoneMenu_;
};

}  // namespace murmurline
