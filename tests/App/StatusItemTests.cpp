/*
 * Runs StatusItem against a real QMenu on Qt's offscreen platform. Rows flow from a source
 * callback into QActions, and a triggered action hands its row back through a second callback.
 * Changing the inputs and calling refresh shows that the menu is built from the source again. A
 * separate test measures the drawn tray icon and saves a picture of it.
 */
#include "App/StatusItem.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QPainter>

#include <filesystem>

namespace murmurline {
namespace {

class StatusItemTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Has to be set before the QApplication is constructed, because Qt picks its platform
        // plugin at that point.
        qputenv("QT_QPA_PLATFORM", "offscreen");
        qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
        // QApplication keeps a reference to argc and uses argv for as long as it lives, so these
        // are static like the application itself.
        static int argc = 1;
        static char name[] = "tests";
        static char* argv[] = {name, nullptr};
        // Qt allows one application object per process. The check reuses one that already exists,
        // and the static keeps a new one alive until the process ends.
        if (!QApplication::instance()) static QApplication app(argc, argv);
    }
};

StatusMenu::Inputs inputsWithDevice(std::string name) {
    StatusMenu::Inputs inputs;
    inputs.versionDescription = "1.0 (1)";
    inputs.updateMenuTitle = "Check for Updates…";
    inputs.devices = {{"usb", std::move(name), 0, 0}};
    inputs.storedDeviceId = "usb";
    return inputs;
}

TEST_F(StatusItemTest, MapsRowsToActionsAndRebuildsEachTime) {
    StatusMenu::Inputs inputs = inputsWithDevice("R&D Mic");
    std::vector<StatusMenu::Row> chosen;
    // Both callbacks capture by reference, so inputs and chosen are declared before the item and
    // outlive it. Later edits to inputs reach the menu through the first callback.
    StatusItem item([&] { return StatusMenu::rows(inputs); },
                    [&](const StatusMenu::Row& row) { chosen.push_back(row); }, nullptr);
    item.install();
    ASSERT_NE(item.menu(), nullptr);
    const auto actions = item.menu()->actions();
    ASSERT_EQ(actions.size(), 9);
    EXPECT_EQ(actions[0]->text().toStdString(), "Vocalith 1.0 (1)");
    EXPECT_FALSE(actions[0]->isEnabled());
    EXPECT_TRUE(actions[1]->isSeparator());
    ASSERT_NE(actions[2]->menu(), nullptr);
    const auto microphones = actions[2]->menu()->actions();
    ASSERT_EQ(microphones.size(), 3);
    // Qt takes a single ampersand in action text as a mnemonic marker, so a literal one must be
    // doubled. The row handed back on trigger still has the plain "R&D Mic".
    EXPECT_EQ(microphones[2]->text().toStdString(), "R&&D Mic") << "a literal ampersand";
    EXPECT_TRUE(microphones[2]->isChecked());
    EXPECT_FALSE(microphones[0]->isChecked());

    microphones[2]->trigger();
    ASSERT_EQ(chosen.size(), 1u);
    EXPECT_EQ(chosen[0].deviceId, "usb");
    EXPECT_EQ(chosen[0].title, "R&D Mic");

    // What the menu shows follows its source at the next rebuild.
    inputs.devices.clear();
    // With the device list empty, the title can come only from the stored name; without it the row
    // would read "Selected microphone — Disconnected".
    inputs.storedDeviceName = "R&D Mic";
    item.refresh();
    // The actions are fetched again after the refresh, since pointers taken from the earlier menu
    // may no longer be valid.
    const auto after = item.menu()->actions()[2]->menu()->actions();
    ASSERT_EQ(after.size(), 3);
    EXPECT_EQ(after[2]->text().toStdString(), "R&&D Mic — Disconnected");
    EXPECT_FALSE(after[2]->isEnabled());

    item.remove();
    EXPECT_FALSE(item.isInstalled());
}

TEST_F(StatusItemTest, TheIconIsDrawnWithoutAnIconTheme) {
    const QIcon icon = StatusItem::trayIcon();
    const QPixmap pixmap = icon.pixmap(64, 64);
    ASSERT_FALSE(pixmap.isNull());
    const QImage image = pixmap.toImage();
    int opaque = 0;
    // Counts pixels that are more than half opaque. The bounds of 204 and 2048 out of 4096 reject
    // both a nearly empty icon and a filled block.
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) opaque += qAlpha(image.pixel(x, y)) > 128;
    EXPECT_GT(opaque, 64 * 64 / 20);
    EXPECT_LT(opaque, 64 * 64 / 2);
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0) << "a transparent ground";
    // The sheet shows the icon at 64 and 22 pixels on a dark ground for viewing by eye; no
    // assertion depends on it.
    QImage sheet(160, 80, QImage::Format_ARGB32);
    sheet.fill(QColor(30, 30, 30));
    QPainter painter(&sheet);
    painter.drawPixmap(8, 8, pixmap);
    painter.drawPixmap(96, 28, icon.pixmap(22, 22));
    painter.end();
    std::filesystem::create_directories(MURMURLINE_BINARY_DIR "/pictures");
    sheet.save(MURMURLINE_BINARY_DIR "/pictures/status-icon.png");
}

}  // namespace
}  // namespace murmurline
