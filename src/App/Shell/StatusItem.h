#pragma once

#include "App/Shell/StatusMenu.h"
#include "Concurrency/SequenceChecker.h"

#include <QMenu>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <vector>

class QAction;
class QIcon;
class QSystemTrayIcon;

namespace murmurline {

// The status item in the desktop's tray: its icon, tool tip and menu. The menu is rebuilt
// from the rows each time it is about to show and whenever `refresh` is called, since tray
// hosts that speak the StatusNotifierItem protocol often never announce that it will show.
class StatusItem final : public QObject {
    Q_OBJECT
public:
    static constexpr const char* toolTip = "Vocalith";

    using RowSource = std::function<std::vector<StatusMenu::Row>()>;
    using ChoiceHandler = std::function<void(const StatusMenu::Row&)>;

    StatusItem(RowSource rows, ChoiceHandler chosen, std::function<void()> activated,
               QObject* parent = nullptr);
    ~StatusItem() override;

    void install();
    // Takes the icon off the tray at once; the icon and the menu go on a later turn of the loop,
    // since the removal may come from a choice in that menu.
    void remove();
    bool isInstalled() const;
    void refresh();

    // Whether the desktop has a tray to show the item in.
    static bool isTrayAvailable();
    // Qt reads "&" in a menu title as a mnemonic marker; a device or feed text shows as is.
    static QString menuText(const std::string& title);

    // The application's mark, outlined for light and dark panels; in another colour while
    // recording.
    static QIcon trayIcon(bool recording);
    void setRecording(bool recording);
    // What the tray is given to show; empty while the item is not installed.
    QIcon shownIcon() const;

    QMenu* menu() const { return menu_.get(); }

private:
    void fill(QMenu& menu, const std::vector<StatusMenu::Row>& rows);

    RowSource rows_;
    ChoiceHandler chosen_;
    std::function<void()> activated_;
    std::unique_ptr<QMenu> menu_;
    // The submenus of the current rows, all under `menu_`.
    std::vector<QPointer<QMenu>> submenus_;
    std::unique_ptr<QSystemTrayIcon> icon_;
    bool recording_ = false;
    MURMURLINE_SEQUENCE_CHECKER(sequence_);
};

}  // namespace murmurline
