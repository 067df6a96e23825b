#include "Platform/Qt/QtUpdateNotices.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QWidget>

#include "Platform/UpdateWindowPresenter.h"

namespace murmurline {
namespace {

std::uint64_t idOf(const QWidget* widget) { return std::uint64_t(reinterpret_cast<std::uintptr_t>(widget)); }

}  // namespace

void QtUpdateNotices::activateApplication() {
    // The application has nothing to activate without a window; the notice that follows is a
    // window of its own and comes to the front by itself.
    if (QWidget* active = QApplication::activeWindow()) {
        active->raise();
        active->activateWindow();
    }
}

std::vector<UpdateNotices::Window> QtUpdateNotices::windows() const {
    std::vector<Window> result;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (!widget->isWindow()) continue;
        result.push_back({idOf(widget),
                          widget->property(UpdateWindowPresenter::markProperty).toString().toStdString(),
                          widget->isVisible()});
    }
    return result;
}

void QtUpdateNotices::bringToFront(std::uint64_t windowId) {
    // Only an id of a window that still exists is acted on.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (idOf(widget) != windowId) continue;
        widget->show();
        widget->raise();
        widget->activateWindow();
        return;
    }
}

std::unique_ptr<QMessageBox> QtUpdateNotices::noticeBox(const Notice& notice) {
    auto box = std::make_unique<QMessageBox>(QMessageBox::Information, QStringLiteral("Vocalith"),
                                             QString::fromStdString(notice.messageText),
                                             QMessageBox::Ok);
    box->setTextFormat(Qt::PlainText);
    box->setInformativeText(QString::fromStdString(notice.informativeText));
    // The informative text repeats a version from the feed: plain text, no link opens.
    for (QLabel* label : box->findChildren<QLabel*>()) {
        label->setTextFormat(Qt::PlainText);
        label->setOpenExternalLinks(false);
    }
    return box;
}

void QtUpdateNotices::showNotice(const Notice& notice) { noticeBox(notice)->exec(); }

}  // namespace murmurline
