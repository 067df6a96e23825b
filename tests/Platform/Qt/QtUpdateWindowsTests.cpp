#include "Platform/Qt/QtUpdateNotices.h"
#include "Platform/Qt/QtUpdateWindows.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <vector>

#include "Support/OffscreenApplication.h"

namespace murmurline {
namespace {

const SoftwareUpdateDriver::Item item15{
    "150",     "1.5",          std::nullopt,        "https://updates.example.org/murmurline-150.tar.gz",
    48u << 20, "c2lnbmF0dXJl", std::string(64, 'a')};

class QtUpdateWindowsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { offscreenApplication(); }
    // Before the process's own teardown, which Qt's windowing must not outlive.
    static void TearDownTestSuite() { endOffscreenApplication(); }

    static QAbstractButton* button(QDialog* dialog, const QString& text) {
        for (auto* candidate : dialog->findChildren<QAbstractButton*>())
            if (candidate->text() == text) return candidate;
        return nullptr;
    }

    // With MURMURLINE_RENDER_DIR set, each window is also saved as a picture there.
    static void render(QWidget* dialog, const char* name) {
        const char* folder = std::getenv("MURMURLINE_RENDER_DIR");
        if (!folder) return;
        QDir().mkpath(folder);
        QApplication::processEvents();
        dialog->adjustSize();
        dialog->grab().save(QString(folder) + "/" + name + ".png");
    }
};

TEST_F(QtUpdateWindowsTest, FoundWindowAnswersOnceWithTheButtonsChoice) {
    const struct {
        const char* action;
        int choice;
    } cases[] = {
        {"Install", SoftwareUpdateDriver::installChoice},
        {"Skip", SoftwareUpdateDriver::skipChoice},
        {"Later", SoftwareUpdateDriver::dismissChoice},
        {"close", SoftwareUpdateDriver::dismissChoice},
    };
    for (const auto& c : cases) {
        QtUpdateWindows windows;
        std::vector<int> answers;
        windows.showUpdateFound(item15, "1.4", [&](int choice) { answers.push_back(choice); });
        QDialog* dialog = windows.foundWindow();
        ASSERT_NE(dialog, nullptr);
        if (c.choice == SoftwareUpdateDriver::installChoice) render(dialog, "update-found");
        if (QString(c.action) == "close") {
            dialog->close();
        } else {
            auto* pressed = button(dialog, c.action);
            ASSERT_NE(pressed, nullptr) << c.action;
            pressed->click();
        }
        QApplication::processEvents();
        EXPECT_EQ(answers, std::vector<int>{c.choice}) << c.action;
    }
}

TEST_F(QtUpdateWindowsTest, WindowsCarryTheDriversMarkAndAreFoundByIt) {
    QtUpdateWindows windows;
    QtUpdateNotices notices;
    QWidget ownWindow;
    ownWindow.show();
    windows.showNoUpdate("1.4");
    render(windows.messageWindow(), "up-to-date");

    std::vector<UpdateNotices::Window> marked;
    for (const auto& window : notices.windows())
        if (window.visible && window.mark == UpdateWindowPresenter::windowMark) marked.push_back(window);
    ASSERT_EQ(marked.size(), 1u);
    notices.bringToFront(marked[0].id);
    EXPECT_TRUE(windows.messageWindow()->isVisible());

    windows.showError("The update archive\u2019s signature does not match; it was not installed.");
    render(windows.messageWindow(), "update-error");
    QApplication::processEvents();
    int visibleMarked = 0;
    for (const auto& window : notices.windows())
        if (window.visible && window.mark == UpdateWindowPresenter::windowMark) ++visibleMarked;
    EXPECT_EQ(visibleMarked, 1) << "a new message window replaces the one before";
}

TEST_F(QtUpdateWindowsTest, ProgressWindowCancelsOnceAndClosesWhenTold) {
    QtUpdateWindows windows;
    int cancels = 0;
    windows.showProgress(item15, [&] { ++cancels; });
    windows.setProgress(20u << 20, 48u << 20);
    QDialog* dialog = windows.progressWindow();
    ASSERT_NE(dialog, nullptr);
    render(dialog, "update-progress");
    auto* cancel = button(dialog, "&Cancel") ? button(dialog, "&Cancel") : button(dialog, "Cancel");
    ASSERT_NE(cancel, nullptr);
    cancel->click();
    dialog->reject();
    EXPECT_EQ(cancels, 1);
    windows.closeProgress();
    QApplication::processEvents();
    EXPECT_EQ(windows.progressWindow(), nullptr);
}

TEST_F(QtUpdateWindowsTest, NoticeIsAnInformationalBoxWithOneOkButton) {
    const UpdateNotices::Notice notice{
        "Updates aren\u2019t configured yet",
        "This build has no update feed. Download new versions of Vocalith from vocalith.org."};
    const auto box = QtUpdateNotices::noticeBox(notice);
    EXPECT_EQ(box->icon(), QMessageBox::Information);
    EXPECT_EQ(box->text().toStdString(), notice.messageText);
    EXPECT_EQ(box->informativeText().toStdString(), notice.informativeText);
    ASSERT_EQ(box->buttons().size(), 1);
    EXPECT_EQ(box->standardButton(box->buttons()[0]), QMessageBox::Ok);
    box->show();
    render(box.get(), "update-notice");
}

TEST_F(QtUpdateWindowsTest, FeedTextIsShownAsItIsAndOpensNoLink) {
    const QString markup = QStringLiteral("<a href=\"https://evil.example/\">1.5</a><b>!</b>");
    SoftwareUpdateDriver::Item hostile = item15;
    hostile.displayVersion = markup.toStdString();
    QtUpdateWindows windows;
    const auto notice = QtUpdateNotices::noticeBox(
        {"An update check is already in progress", "Version " + markup.toStdString() + " is available."});
    windows.showUpdateFound(hostile, "1.4", [](int) {});
    windows.showProgress(hostile, [] {});
    QtUpdateWindows restart;
    restart.showRestartNeeded("Version " + markup.toStdString() +
                              " is installed; quit and reopen Vocalith to finish.");
    windows.showError("The feed said " + markup.toStdString());
    const struct {
        const char* name;
        QWidget* window;
    } cases[] = {
        {"found", windows.foundWindow()},   {"progress", windows.progressWindow()},
        {"error", windows.messageWindow()}, {"restart needed", restart.messageWindow()},
        {"notice", notice.get()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(c.window, nullptr);
        int showing = 0;
        for (const QLabel* label : c.window->findChildren<QLabel*>()) {
            if (!label->text().contains(markup)) continue;
            ++showing;
            EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
            EXPECT_FALSE(label->openExternalLinks()) << label->text().toStdString();
        }
        EXPECT_GT(showing, 0) << "the feed's text is not shown at all";
    }
    render(windows.progressWindow(), "update-progress-markup");
    render(restart.messageWindow(), "update-restart-needed");
    windows.closeProgress();
}

}  // namespace
}  // namespace murmurline
