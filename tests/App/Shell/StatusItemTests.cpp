#include "App/Shell/StatusItem.h"
#include "Support/OffscreenApplication.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QPainter>
#include <QPointer>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace murmurline {
namespace {

class StatusItemTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { offscreenApplication(); }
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
    EXPECT_EQ(microphones[2]->text().toStdString(), "R&&D Mic") << "a literal ampersand";
    EXPECT_TRUE(microphones[2]->isChecked());
    EXPECT_FALSE(microphones[0]->isChecked());

    microphones[2]->trigger();
    ASSERT_EQ(chosen.size(), 1u);
    EXPECT_EQ(chosen[0].deviceId, "usb");
    EXPECT_EQ(chosen[0].title, "R&D Mic");

    // What the menu shows follows its source at the next rebuild.
    inputs.devices.clear();
    inputs.storedDeviceName = "R&D Mic";
    item.refresh();
    const auto after = item.menu()->actions()[2]->menu()->actions();
    ASSERT_EQ(after.size(), 3);
    EXPECT_EQ(after[2]->text().toStdString(), "R&&D Mic — Disconnected");
    EXPECT_FALSE(after[2]->isEnabled());

    item.remove();
    EXPECT_FALSE(item.isInstalled());
}

// Each rebuild makes a new Microphone submenu; the old one must go with its rows, or every
// opening of the menu leaves one behind.
TEST_F(StatusItemTest, RebuildingKeepsOneSubmenu) {
    StatusMenu::Inputs inputs = inputsWithDevice("USB Mic");
    StatusItem item([&] { return StatusMenu::rows(inputs); }, nullptr, nullptr);
    item.install();
    const auto menus = [&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return item.menu()->findChildren<QMenu*>().size();
    };
    const auto before = menus();
    EXPECT_EQ(before, 1);
    for (int rebuild = 0; rebuild < 100; ++rebuild) item.refresh();
    EXPECT_EQ(menus(), before);
    EXPECT_EQ(item.menu()->actions().size(), 9);
}

// A choice in the menu may remove the item or rebuild the menu ("Run Setup Again…", a
// microphone chosen): what delivers the click must outlive the handler.
TEST_F(StatusItemTest, AChoiceThatRemovesOrRebuildsTheMenuLeavesItAliveUntilTheLoopTurns) {
    struct Case {
        const char* name;
        std::function<void(StatusItem&)> duringChoice;
    } cases[] = {
        {"removed", [](StatusItem& item) { item.remove(); }},
        {"rebuilt", [](StatusItem& item) { item.refresh(); }},
    };
    for (const auto& c : cases) {
        StatusMenu::Inputs inputs = inputsWithDevice("USB Mic");
        StatusItem* self = nullptr;
        QPointer<QMenu> menu, submenu;
        QPointer<QAction> chosenAction;
        bool aliveDuringChoice = false;
        StatusItem item([&] { return StatusMenu::rows(inputs); },
                        [&](const StatusMenu::Row&) {
                            c.duringChoice(*self);
                            aliveDuringChoice = menu && submenu && chosenAction;
                        },
                        nullptr);
        self = &item;
        item.install();
        menu = item.menu();
        submenu = menu->actions()[2]->menu();
        chosenAction = submenu->actions()[2];
        chosenAction->trigger();
        EXPECT_TRUE(aliveDuringChoice) << c.name;
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_FALSE(submenu) << c.name << ": the old submenu is gone once the loop turns";
        EXPECT_FALSE(chosenAction) << c.name;
    }
}

TEST_F(StatusItemTest, TheIconIsDrawnWithoutAnIconTheme) {
    const QIcon icon = StatusItem::trayIcon(false);
    const QPixmap pixmap = icon.pixmap(64, 64);
    ASSERT_FALSE(pixmap.isNull());
    const QImage image = pixmap.toImage();
    int opaque = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) opaque += qAlpha(image.pixel(x, y)) > 128;
    EXPECT_GT(opaque, 64 * 64 / 20);
    EXPECT_LT(opaque, 64 * 64 / 2);
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0) << "a transparent ground";
    QImage sheet(160, 80, QImage::Format_ARGB32);
    sheet.fill(QColor(30, 30, 30));
    QPainter painter(&sheet);
    painter.drawPixmap(8, 8, pixmap);
    painter.drawPixmap(96, 28, icon.pixmap(22, 22));
    painter.end();
    std::filesystem::create_directories(MURMURLINE_BINARY_DIR "/pictures");
    sheet.save(MURMURLINE_BINARY_DIR "/pictures/status-icon.png");
}

// WCAG's relative luminance and contrast ratio, the usual measure of whether a shape reads
// against its ground.
double relativeLuminance(QColor colour) {
    const auto linear = [](double channel) {
        return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF()) + 0.0722 * linear(colour.blueF());
}

double contrastRatio(QColor a, QColor b) {
    const double first = relativeLuminance(a) + 0.05;
    const double second = relativeLuminance(b) + 0.05;
    return std::max(first, second) / std::min(first, second);
}

// The icon laid on the panel as the tray shows it.
QImage onPanel(const QPixmap& pixmap, QColor panel) {
    QImage image(pixmap.size(), QImage::Format_ARGB32);
    image.fill(panel);
    QPainter painter(&image);
    painter.drawPixmap(0, 0, pixmap);
    painter.end();
    return image;
}

// A glyph reads when a good share of its ink stands out from the panel: its outline on a
// light panel, its body on a dark one. The figure is the contrast that the best third of the
// ink (weighted by coverage) reaches against the panel.
double inkContrast(const QPixmap& pixmap, QColor panel) {
    const QImage ink = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
    const QImage shown = onPanel(pixmap, panel);
    std::vector<std::pair<double, double>> samples;  // contrast, coverage
    double total = 0;
    for (int y = 0; y < ink.height(); ++y)
        for (int x = 0; x < ink.width(); ++x) {
            const double coverage = qAlpha(ink.pixel(x, y)) / 255.0;
            if (coverage <= 0) continue;
            samples.emplace_back(contrastRatio(shown.pixelColor(x, y), panel), coverage);
            total += coverage;
        }
    if (samples.empty()) return 1.0;
    std::sort(samples.begin(), samples.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    double reached = 0;
    for (const auto& [contrast, coverage] : samples) {
        reached += coverage;
        if (reached >= total / 3) return contrast;
    }
    return samples.back().first;
}

struct Panel {
    const char* name;
    QColor colour;
};
const Panel panels[] = {{"light", QColor(0xDC, 0xDA, 0xD5)}, {"dark", QColor(0x2E, 0x34, 0x36)}};
const int traySizes[] = {16, 22, 24, 32};
const double scales[] = {1.0, 2.0};

// One strip per panel: each size at 1x and 2x, idle above recording, for a reviewer to look
// at (magnified four times, without smoothing, beside each strip at its own size).
void savePanelSheet(const Panel& panel, const std::vector<std::pair<QPixmap, QPixmap>>& icons) {
    int width = 4;
    for (const auto& [idle, recording] : icons) width += idle.width() + 4;
    int height = 4;
    for (const auto& [idle, recording] : icons) height = std::max(height, idle.height() * 2 + 12);
    QImage sheet(width, height, QImage::Format_ARGB32);
    sheet.fill(panel.colour);
    QPainter painter(&sheet);
    int x = 4;
    for (const auto& [idle, recording] : icons) {
        painter.drawPixmap(x, 4, idle);
        painter.drawPixmap(x, idle.height() + 8, recording);
        x += idle.width() + 4;
    }
    painter.end();
    std::filesystem::create_directories(MURMURLINE_BINARY_DIR "/pictures");
    const std::string base = std::string(MURMURLINE_BINARY_DIR "/pictures/tray-icon-") + panel.name;
    sheet.save(QString::fromStdString(base + ".png"));
    sheet.scaled(sheet.size() * 4, Qt::IgnoreAspectRatio, Qt::FastTransformation)
        .save(QString::fromStdString(base + "-magnified.png"));
}

// The pixels a tray at that scale gets, looked at one for one.
QPixmap trayPixmap(bool recording, int size, double scale) {
    QPixmap pixmap = StatusItem::trayIcon(recording).pixmap(QSize(size, size), scale);
    pixmap.setDevicePixelRatio(1.0);
    return pixmap;
}

TEST_F(StatusItemTest, TheIconReadsOnLightAndDarkPanelsAtEverySizeAndScale) {
    for (const Panel& panel : panels) {
        std::vector<std::pair<QPixmap, QPixmap>> sheet;
        for (const double scale : scales)
            for (const int size : traySizes) {
                const QPixmap idle = trayPixmap(false, size, scale);
                const QPixmap recording = trayPixmap(true, size, scale);
                ASSERT_EQ(idle.width(), static_cast<int>(size * scale));
                for (const auto& [state, pixmap] : {std::pair{"idle", &idle}, std::pair{"recording", &recording}}) {
                    const double figure = inkContrast(*pixmap, panel.colour);
                    EXPECT_GE(figure, 3.0)
                        << state << " at " << size << " px, " << scale << "x, on the " << panel.name << " panel";
                    std::printf("%s %s %d px %.0fx: %.2f : 1\n", panel.name, state, size, scale, figure);
                }
                sheet.emplace_back(idle, recording);
            }
        savePanelSheet(panel, sheet);
    }
}

// While recording the icon must look different at a glance, not only to a pixel comparison:
// a large share of its ink changes colour markedly.
TEST_F(StatusItemTest, TheIconLooksDifferentWhileRecording) {
    for (const int size : traySizes) {
        const QImage idle = trayPixmap(false, size, 1.0).toImage().convertToFormat(QImage::Format_ARGB32);
        const QImage recording = trayPixmap(true, size, 1.0).toImage().convertToFormat(QImage::Format_ARGB32);
        ASSERT_EQ(idle.size(), recording.size());
        int ink = 0;
        int changed = 0;
        for (int y = 0; y < idle.height(); ++y)
            for (int x = 0; x < idle.width(); ++x) {
                const QColor a = idle.pixelColor(x, y);
                const QColor b = recording.pixelColor(x, y);
                if (a.alpha() < 128 && b.alpha() < 128) continue;
                ++ink;
                const int difference = std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()),
                                                 std::abs(a.blue() - b.blue()), std::abs(a.alpha() - b.alpha())});
                changed += difference > 96;
            }
        ASSERT_GT(ink, 0);
        EXPECT_GE(changed * 5, ink) << "at " << size << " px, " << changed << " of " << ink << " pixels change";
    }
}

}  // namespace
}  // namespace murmurline
