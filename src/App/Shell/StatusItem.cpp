#include "App/Shell/StatusItem.h"

#include "App/Core/VocalithIcon.h"

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QPointer>
#include <QSystemTrayIcon>

namespace murmurline {

QIcon StatusItem::trayIcon(bool recording) { return VocalithIcon::trayIcon(recording); }

StatusItem::StatusItem(RowSource rows, ChoiceHandler chosen, std::function<void()> activated,
                       QObject* parent)
    : QObject(parent), rows_(std::move(rows)), chosen_(std::move(chosen)), activated_(std::move(activated)) {}

// Gone with the item: nothing of it can be delivering a click while its owner ends.
StatusItem::~StatusItem() {
    if (icon_) icon_->hide();
}

bool StatusItem::isTrayAvailable() { return QSystemTrayIcon::isSystemTrayAvailable(); }

QString StatusItem::menuText(const std::string& title) {
    return QString::fromStdString(title).replace(QLatin1Char('&'), QLatin1String("&&"));
}

void StatusItem::setRecording(bool recording) {
    MURMURLINE_CHECK_SEQUENCE(sequence_);
    if (recording == recording_) return;
    recording_ = recording;
    if (icon_) icon_->setIcon(trayIcon(recording_));
}

QIcon StatusItem::shownIcon() const { return icon_ ? icon_->icon() : QIcon(); }

void StatusItem::install() {
    MURMURLINE_CHECK_SEQUENCE(sequence_);
    if (!icon_) {
        icon_ = std::make_unique<QSystemTrayIcon>(trayIcon(recording_));
        icon_->setToolTip(QString::fromUtf8(toolTip));
        connect(icon_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger && activated_) activated_();
        });
    }
    // A new menu at each installation, as the menu bar does.
    if (menu_) menu_.release()->deleteLater();
    submenus_.clear();
    menu_ = std::make_unique<QMenu>();
    connect(menu_.get(), &QMenu::aboutToShow, this, &StatusItem::refresh);
    refresh();
    icon_->setContextMenu(menu_.get());
    icon_->show();
}

void StatusItem::remove() {
    MURMURLINE_CHECK_SEQUENCE(sequence_);
    if (icon_) {
        icon_->hide();
        icon_->setContextMenu(nullptr);
        icon_.release()->deleteLater();
    }
    // The menu may be the one delivering the click that removes it: it goes once the click is
    // done.
    if (menu_) menu_.release()->deleteLater();
    submenus_.clear();
}

bool StatusItem::isInstalled() const { return icon_ != nullptr; }

void StatusItem::refresh() {
    MURMURLINE_CHECK_SEQUENCE(sequence_);
    if (!menu_) return;
    // Later, not now: the rebuild may come from a choice that one of these rows or submenus
    // is still delivering. A submenu is the menu's child and clearing would keep it.
    for (QAction* action : menu_->actions()) {
        menu_->removeAction(action);
        if (action->parent() == menu_.get()) action->deleteLater();
    }
    for (const QPointer<QMenu>& submenu : submenus_)
        if (submenu) submenu->deleteLater();
    submenus_.clear();
    fill(*menu_, rows_());
}

void StatusItem::fill(QMenu& menu, const std::vector<StatusMenu::Row>& rows) {
    for (const auto& row : rows) {
        switch (row.kind) {
            case StatusMenu::Kind::separator:
                menu.addSeparator();
                break;
            case StatusMenu::Kind::submenu: {
                QMenu* submenu = menu.addMenu(menuText(row.title));
                submenus_.emplace_back(submenu);
                fill(*submenu, row.submenu);
                break;
            }
            case StatusMenu::Kind::item: {
                QAction* action = menu.addAction(menuText(row.title));
                action->setEnabled(row.enabled);
                if (row.checked) {
                    action->setCheckable(true);
                    action->setChecked(true);
                }
                if (row.action == StatusMenu::Action::quit) action->setShortcut(QKeySequence(QStringLiteral("Ctrl+Q")));
                if (row.action != StatusMenu::Action::none)
                    connect(action, &QAction::triggered, this, [this, row] {
                        if (chosen_) chosen_(row);
                    });
                break;
            }
        }
    }
}

}  // namespace murmurline
