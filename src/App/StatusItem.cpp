#include "App/StatusItem.h"

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QSystemTrayIcon>

namespace murmurline {

// Drawn here so that it does not depend on an icon theme: a microphone beside three waveform
// bars, light on a transparent ground, as tray icons are on the usual dark panels.
QIcon StatusItem::trayIcon() {
    QIcon icon;
    for (const int size : {16, 22, 24, 32, 48, 64}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.scale(size / 18.0, size / 18.0);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(235, 235, 235));
        painter.drawRoundedRect(QRectF(3.0, 2.5, 5.0, 8.5), 2.5, 2.5);
        QPen stroke(QColor(235, 235, 235), 1.4);
        stroke.setCapStyle(Qt::RoundCap);
        painter.setPen(stroke);
        painter.setBrush(Qt::NoBrush);
        QPainterPath cup;
        cup.moveTo(1.6, 8.5);
        cup.cubicTo(1.6, 13.5, 9.4, 13.5, 9.4, 8.5);
        painter.drawPath(cup);
        painter.drawLine(QPointF(5.5, 12.3), QPointF(5.5, 15.2));
        const double heights[] = {5.0, 9.0, 6.5};
        for (int bar = 0; bar < 3; ++bar) {
            const double x = 11.8 + bar * 2.4;
            painter.drawLine(QPointF(x, 9.0 - heights[bar] / 2), QPointF(x, 9.0 + heights[bar] / 2));
        }
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

StatusItem::StatusItem(RowSource rows, ChoiceHandler chosen, std::function<void()> activated,
                       QObject* parent)
    : QObject(parent), rows_(std::move(rows)), chosen_(std::move(chosen)), activated_(std::move(activated)) {}

StatusItem::~StatusItem() { remove(); }

bool StatusItem::isTrayAvailable() { return QSystemTrayIcon::isSystemTrayAvailable(); }

QString StatusItem::menuText(const std::string& title) {
    return QString::fromStdString(title).replace(QLatin1Char('&'), QLatin1String("&&"));
}

void StatusItem::install() {
    if (!icon_) {
        icon_ = std::make_unique<QSystemTrayIcon>(trayIcon());
        icon_->setToolTip(QString::fromUtf8(toolTip));
        connect(icon_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger && activated_) activated_();
        });
    }
    // A new menu at each installation, as the menu bar does.
    menu_ = std::make_unique<QMenu>();
    connect(menu_.get(), &QMenu::aboutToShow, this, &StatusItem::refresh);
    refresh();
    icon_->setContextMenu(menu_.get());
    icon_->show();
}

void StatusItem::remove() {
    if (icon_) {
        icon_->hide();
        icon_->setContextMenu(nullptr);
    }
    icon_.reset();
    menu_.reset();
}

bool StatusItem::isInstalled() const { return icon_ != nullptr; }

void StatusItem::refresh() {
    if (!menu_) return;
    menu_->clear();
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
