#include "Platform/Qt/QtPasteboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include <gtest/gtest.h>

#include "Support/OffscreenApplication.h"

namespace murmurline {
namespace {

// The offscreen plugin keeps the clipboard inside the process and never reports owning it,
// which is why success is read back.
TEST(QtPasteboard, ReplacesEverythingOnTheClipboardWithTheText) {
    offscreenApplication();
    auto* previous = new QMimeData;
    previous->setText("older");
    previous->setHtml("<b>older</b>");
    QGuiApplication::clipboard()->setMimeData(previous);

    QtPasteboard pasteboard;
    const char* texts[] = {"héllo it’s dictated — ✓", "", "line one\nline two"};
    for (const char* text : texts) {
        EXPECT_TRUE(pasteboard.replaceContents(text)) << text;
        EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), text);
        EXPECT_FALSE(QGuiApplication::clipboard()->mimeData()->hasHtml()) << "the older rich text is gone";
    }
}

}  // namespace
}  // namespace murmurline
