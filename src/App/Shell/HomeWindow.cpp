/*
 * Hosts the home view in a fixed-size window and, when tray-less actions are supplied, adds a row
 * of buttons beneath it. The buttons are rebuilt from the supplied rows during construction and
 * again at every show, and a click passes its row back through the chosen callback. Closing only
 * hides the window, so the same object can be shown again.
 */
#include "App/Shell/HomeWindow.h"

#include "App/Shell/StatusItem.h"
#include "App/Core/VocalithTheme.h"

#include <QAction>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace murmurline {

namespace {

// Added to the view's 400 for a window 444 high. The row's bottom margin of 12 leaves 32 for the
// buttons.
constexpr int actionRowHeight = 44;

}  // namespace

HomeWindow::HomeWindow(std::shared_ptr<HomeViewModel> model, UsageStatistics& statistics,
                       std::shared_ptr<AppUpdater> updater, Executor& mainLoop,
                       std::optional<TraylessActions> traylessActions, AppUpdater::WallClock now,
                       QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      actions_(std::move(traylessActions)) {
    setWindowTitle(QString::fromUtf8(title));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    view_ = new HomeView(std::move(model), statistics, std::move(updater), mainLoop, std::move(now), this);
    column->addWidget(view_);
    int height = HomeView::frameSize.height();
    if (actions_) {
        actionRow_ = new QWidget(this);
        actionRow_->setFixedHeight(actionRowHeight);
        auto* row = new QHBoxLayout(actionRow_);
        row->setContentsMargins(32, 0, 32, 12);
        row->setSpacing(8);
        column->addWidget(actionRow_);
        height += actionRowHeight;
        refreshActions();
    }
    setFixedSize(HomeView::frameSize.width(), height);
}

HomeWindow::~HomeWindow() = default;

void HomeWindow::closeEvent(QCloseEvent* event) {
    // Ignoring the event stops Qt from closing the window itself; hiding it keeps the view and its
    // state for the next show.
    event->ignore();
    hide();
}

void HomeWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    refreshActions();
}

void HomeWindow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), VocalithTheme::canvas(palette()));
}

void HomeWindow::refreshActions() {
    // Without actions the row widget was never created, so this check has to come before the
    // layout is touched.
    if (!actions_ || !actions_->rows) return;
    auto* row = static_cast<QHBoxLayout*>(actionRow_->layout());
    // Later, not now: a choice made from one of them may be what shows the window again.
    for (QAbstractButton* button : actionButtons_) {
        row->removeWidget(button);
        // Deferred deletion leaves the old button alive until the event loop runs, so it is hidden
        // now to keep it from showing beside its replacement.
        button->hide();
        button->deleteLater();
    }
    // The pointers go before their buttons are deleted. What the layout still holds is the stretch
    // added before the quit button; unless removed, another would pile up with every show.
    actionButtons_.clear();
    while (QLayoutItem* item = row->takeAt(0)) delete item;
    // The menu has no parent and belongs to the unique_ptr, so ownership is released first and
    // deletion left to the event loop, in case the menu is still delivering the signal that led
    // here.
    if (microphoneMenu_) microphoneMenu_.release()->deleteLater();

    const QFont font = VocalithTheme::systemFont(11);
    for (const StatusMenu::Row& entry : actions_->rows()) {
        if (entry.kind == StatusMenu::Kind::submenu) {
            auto* button = new QPushButton(StatusItem::menuText(entry.title), actionRow_);
            button->setFont(font);
            microphoneMenu_ = std::make_unique<QMenu>();
            // The devices change while the window is open; the menu is read again each time.
            QObject::connect(microphoneMenu_.get(), &QMenu::aboutToShow, this, [this, title = entry.title] {
                // The submenu is found again by its title, captured by value. If no row carries
                // that title any more, the menu keeps its previous entries.
                for (const auto& fresh : actions_->rows())
                    if (fresh.kind == StatusMenu::Kind::submenu && fresh.title == title) {
                        microphoneMenu_->clear();
                        fillMenu(*microphoneMenu_, fresh.submenu);
                    }
            });
            fillMenu(*microphoneMenu_, entry.submenu);
            button->setMenu(microphoneMenu_.get());
            row->addWidget(button);
            actionButtons_.push_back(button);
            continue;
        }
        using Action = StatusMenu::Action;
        // Only these three actions become buttons; other rows are skipped, and the buttons keep
        // the order in which the rows arrive.
        if (entry.kind != StatusMenu::Kind::item ||
            (entry.action != Action::startRecording && entry.action != Action::runSetupAgain &&
             entry.action != Action::quit))
            continue;
        auto* button = new QPushButton(StatusItem::menuText(entry.title), actionRow_);
        button->setFont(font);
        button->setEnabled(entry.enabled);
        // The row is captured by copy, because the loop's reference is not valid by the time of a
        // click.
        QObject::connect(button, &QPushButton::clicked, this, [this, entry] {
            if (actions_->chosen) actions_->chosen(entry);
        });
        // The stretch takes up the spare width, pushing quit to the right end, away from the
        // buttons before it.
        if (entry.action == Action::quit) row->addStretch();
        row->addWidget(button);
        actionButtons_.push_back(button);
    }
}

void HomeWindow::fillMenu(QMenu& menu, const std::vector<StatusMenu::Row>& rows) {
    for (const StatusMenu::Row& entry : rows) {
        if (entry.kind == StatusMenu::Kind::separator) {
            menu.addSeparator();
            continue;
        }
        QAction* action = menu.addAction(StatusItem::menuText(entry.title));
        action->setEnabled(entry.enabled);
        // Only a checked row is made checkable, so the others carry no empty check box. Choosing
        // the checked row toggles its mark off in Qt, but refilling the menu on its next opening
        // sets the mark from the rows again.
        action->setCheckable(entry.checked);
        action->setChecked(entry.checked);
        // Rows without an action get no handler and serve as plain text.
        if (entry.action != StatusMenu::Action::none)
            QObject::connect(action, &QAction::triggered, this, [this, entry] {
                if (actions_->chosen) actions_->chosen(entry);
            });
    }
}

}  // namespace murmurline
