#include "Platform/Qt/QtPasteboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QString>

namespace murmurline {

bool QtPasteboard::replaceContents(std::string_view text) {
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) return false;
    QClipboard* clipboard = QGuiApplication::clipboard();
    const QString contents = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    clipboard->setText(contents, QClipboard::Clipboard);
    // Read back: ownership of the selection says nothing under every platform plugin.
    return clipboard->text(QClipboard::Clipboard) == contents;
}

bool QtPasteboard::replacePrimarySelection(std::string_view text) {
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) return false;
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard->supportsSelection()) return false;
    const QString contents = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    clipboard->setText(contents, QClipboard::Selection);
    return clipboard->text(QClipboard::Selection) == contents;
}

}  // namespace murmurline
