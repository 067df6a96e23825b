/*
 * Opens the real home window on an offscreen application and checks its texts, visibility,
 * geometry and pixels. Readiness, statistics and updater are the real classes, fed by a scripted
 * driver, an in-memory store and hand-run executors, while a manual clock moves the animations. A
 * state set on one of them passes through the main loop to the view, so a test must run the loop
 * before it looks and advance the clock before it measures. Pictures of many states are also saved
 * under the build folder for viewing.
 */
#include "App/Shell/HomeView.h"
#include "App/Shell/HomeWindow.h"
#include "App/Core/VocalithButtons.h"
#include "App/Core/VocalithTheme.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPushButton>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <limits>

#include "Support/DesktopPalettes.h"
#include "Support/InMemoryDefaultsStore.h"
#include "Support/ManualAnimationClock.h"
#include "Support/OffscreenApplication.h"
#include "Support/PostProcessorHarness.h"
#include "Support/ScriptedUpdateDriver.h"

namespace murmurline {
namespace {

using namespace std::chrono;
using State = PostProcessingReadiness::State;
using Driver = SoftwareUpdateDriver;

// A fixed 15:00 UTC on 16 December 2026, given to both the window and the updater, so nothing that
// depends on the time varies between runs.
const AppUpdater::Date testNow = sys_days{2026y / 12 / 16} + 15h;
const std::string key32 = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";

class SilentNotices final : public UpdateNotices {
public:
    void activateApplication() override {}
    std::vector<Window> windows() const override { return {}; }
    void bringToFront(std::uint64_t) override {}
    // Keeps the notice in a list instead of opening a window, so no test waits for an answer from
    // a user.
    void showNotice(const Notice& notice) override { shown.push_back(notice); }
    std::vector<Notice> shown;
};

class HomeViewTest : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        // The time zone and the locale are fixed for the whole process, so the expected texts do
        // not depend on the machine. tzset makes the C library read the changed TZ, and the United
        // States locale gives the comma in "1,234".
        setenv("TZ", "UTC", 1);
        tzset();
        offscreenApplication();
        animations_ = new ManualAnimationClock;
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }
    // Before the process's own teardown, which Qt's windowing must not outlive.
    static void TearDownTestSuite() {
        // The clock goes first, while the application it was created under still exists: the
        // reverse of the order in SetUpTestSuite.
        delete animations_;
        animations_ = nullptr;
        endOffscreenApplication();
    }
    // One clock serves every test of the suite, so time only moves forward and tests advance it by
    // steps, never to an absolute time.
    static inline ManualAnimationClock* animations_ = nullptr;

    // The palette belongs to the application and outlives a test, so each one starts again from
    // the light palette, even after the test that ends on the dark one.
    HomeViewTest() { QApplication::setPalette(testing::lightDesktopPalette()); }

    // Runs everything queued and lets every transition end.
    void settle() {
        while (h.loop.runUntilIdle() + h.loads.runUntilIdle() + background_.runUntilIdle() > 0) {}
        // Comes after the queues are drained, because the states they deliver are what start the
        // transitions.
        animations_->advance(1000);
    }

    HomeWindow& open(std::optional<HomeWindow::TraylessActions> actions = std::nullopt) {
        // The model reads the stored preference when it is created, so a test that wants the
        // switch on must write it before calling open. With it on, the preparation starts here but
        // its load stays queued, since only the main loop is run below.
        model_ = HomeViewModel::create(preferences_, readiness_, h.loop);
        window_ = std::make_unique<HomeWindow>(model_, statistics_, updater_, h.loop, std::move(actions),
                                               [] { return testNow; });
        window_->show();
        h.loop.runUntilIdle();
        return *window_;
    }
    HomeView& view() { return window_->view(); }

    // What is on screen now; the loads are not run, so a preparation under way stays so.
    QImage picture(const std::string& name, bool midTransition = false) {
        h.loop.runUntilIdle();
        if (!midTransition) animations_->advance(1000);
        // A desktop's palette change reaches the widgets as a posted event.
        QApplication::processEvents();
        const QImage image = window_->grab().toImage();
        const auto folder = std::filesystem::path(MURMURLINE_BINARY_DIR) / "pictures";
        std::filesystem::create_directories(folder);
        image.save(QString::fromStdString((folder / ("home-" + name + ".png")).string()));
        return image;
    }

    static QPoint centreOf(const QWidget& widget, const QWidget& in) {
        return widget.mapTo(&in, widget.rect().center());
    }

    PostProcessorHarness h;
    ManualExecutor background_;
    InMemoryDefaultsStore defaults_;
    AppPreferences preferences_{defaults_};
    UsageStatistics statistics_{defaults_};
    std::shared_ptr<PostProcessingReadiness> readiness_ = PostProcessingReadiness::create(
        *h.processor, PostProcessingModel::qwen3_0_6b, h.loop, background_);
    ScriptedUpdateDriver driver_;
    SilentNotices notices_;
    std::shared_ptr<AppUpdater> updater_ = AppUpdater::create(
        {driver_, notices_, h.clock, h.loop, [] { return testNow; },
         [] {
             return BundleInfo{"1.4", "140",        "https://updates.example.org/releases.xml",
                               key32, std::nullopt, std::nullopt};
         }});
    std::shared_ptr<HomeViewModel> model_;
    // Declared last and so destroyed first, while the model, updater, statistics and harness it
    // was built from still exist.
    std::unique_ptr<HomeWindow> window_;
};

const Driver::Item item15{"150", "1.5", std::nullopt, "https://x.example.org/a.tar.gz", 10, "sig"};

TEST_F(HomeViewTest, EachStateShowsItsStripAndUpdateSummary) {
    using Step = std::function<void(HomeViewTest&)>;
    // The updater and its driver are shared by all rows, so their order matters: the rows that
    // expect "haven't been checked yet" come before the ones that report an update or start a
    // check. A new row that touches updates belongs after them.
    const struct {
        const char* name;
        bool storedOn;
        std::exception_ptr loadError;
        Step step;
        // What both the switch and the stored preference hold after the step. It differs from
        // storedOn in the failed row, where the failure turns both off.
        bool switchOn;
        const char* stripText;  // null: no strip
        const char* updateStatus;
        const char* buttonTitle;
        bool buttonEnabled;
    } cases[] = {
        {"preparing", true, nullptr,
         [](HomeViewTest& t) {
             // The load stays queued; the tracker publishes its progress as a load would.
             t.readiness_->stateObservable().set(State::preparing(0.476));
         },
         true, "47%", "Updates haven't been checked yet.", "Check for Updates…", true},
        {"ready", true, nullptr, [](HomeViewTest& t) { t.settle(); }, true, nullptr,
         "Updates haven't been checked yet.", "Check for Updates…", true},
        {"failed", true, std::make_exception_ptr(std::runtime_error("The weights are damaged.")),
         [](HomeViewTest& t) { t.settle(); }, false,
         "Post-processing couldn’t be prepared. Turn it on to try again.", "Updates haven't been checked yet.",
         "Check for Updates…", true},
        {"update-available", false, nullptr,
         [](HomeViewTest& t) { t.driver_.delegate->didFindValidUpdate(item15); }, false, nullptr,
         "Version 1.5 is available.", "Update to 1.5…", true},
        {"checking", false, nullptr, [](HomeViewTest& t) { t.view().updateButton().click(); }, false, nullptr,
         "Checking for updates…", "Checking for Updates…", false},
        {"installing", false, nullptr, [](HomeViewTest& t) { t.driver_.delegate->willInstallUpdate(item15); },
         false, nullptr, "Installing version 1.5…", "Installing 1.5…", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        defaults_.setValue(AppPreferences::postProcessingEnabledKey, c.storedOn);
        h.runtime.scriptLoad({{0.5}, c.loadError, nullptr, false});
        open();
        c.step(*this);
        const QImage image = picture(c.name);
        // The grabbed image is measured in device pixels, so the logical frame size is scaled by
        // the window's ratio before comparing.
        EXPECT_EQ(image.size(), HomeView::frameSize * window_->devicePixelRatio());

        EXPECT_EQ(view().postProcessingSwitch().isChecked(), c.switchOn);
        EXPECT_EQ(preferences_.postProcessingEnabled(), c.switchOn);
        EXPECT_EQ(view().statusStrip().isVisibleTo(&view()), c.stripText != nullptr);
        if (c.stripText) {
            const bool preparing = model_->postProcessingIsPreparing.value();
            // The strip has two labels and shows one at a time. The percentage is truncated, not
            // rounded: 0.476 gives 47.6 and so "47%".
            const QLabel& shown = preparing ? view().percentageLabel() : view().errorLabel();
            EXPECT_TRUE(shown.isVisibleTo(&view()));
            EXPECT_EQ(shown.text().toStdString(), c.stripText);
        }
        EXPECT_EQ(view().updateStatusLabel().text().toStdString(), c.updateStatus);
        EXPECT_EQ(view().updateButton().text().toStdString(), c.buttonTitle);
        EXPECT_EQ(view().updateButton().isEnabled(), c.buttonEnabled);
        // The window goes before the model it shows. The first settle finishes loads that are
        // still queued, as in the preparing row; unload then returns the shared readiness object
        // to its start, and the second settle delivers that change before the next row opens.
        window_.reset();
        model_.reset();
        settle();
        readiness_->unload();
        settle();
    }
    // Only the checking row clicks the button, so the list must hold exactly one entry, and that
    // entry is null.
    EXPECT_EQ(driver_.senders, std::vector<Driver::Sender>{nullptr}) << "the button checks with no sender";
}

TEST_F(HomeViewTest, TheSwitchWritesThePreferenceAndTheStripFollowsThePreparation) {
    open();
    VocalithSwitch& toggle = view().postProcessingSwitch();
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(&toggle);
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->text(QAccessible::Name).toStdString(), "Enable post-processing");
    EXPECT_TRUE(accessible->state().checkable);
    EXPECT_FALSE(accessible->state().checked);
    EXPECT_FALSE(toggle.isChecked());
    h.runtime.scriptLoad({{0.5}, nullptr, nullptr, false});
    toggle.click();
    // Checked before any executor runs: the click must store the preference directly, not through
    // a queued task.
    EXPECT_TRUE(preferences_.postProcessingEnabled());
    // The load is still queued after this, so the strip is seen during the preparation and not
    // after it.
    h.loop.runUntilIdle();
    EXPECT_TRUE(view().statusStrip().isVisibleTo(&view())) << "shown from the start of the preparation";
    settle();
    EXPECT_TRUE(toggle.isChecked());
    EXPECT_TRUE(accessible->state().checked);
    EXPECT_EQ(readiness_->state(), State::ready());
    EXPECT_FALSE(view().statusStrip().isVisibleTo(&view()));

    toggle.click();
    settle();
    EXPECT_FALSE(toggle.isChecked());
    EXPECT_FALSE(preferences_.postProcessingEnabled());
    EXPECT_EQ(readiness_->state(), State::notPrepared());
}

TEST_F(HomeViewTest, TheStripOpensAndClosesOverItsTimeEasingInAndOut) {
    open();
    // The animated widget is the strip's parent. Its size hint keeps the full height while its
    // actual height changes, which gives the test a fixed target to compare with.
    QWidget& holder = *view().statusStrip().parentWidget();
    const int full = holder.sizeHint().height();
    ASSERT_EQ(full, 39) << "34 of strip and 5 of inset below it";
    // Advances by the given step, not to a point in time, so calls add up: 0, 45, 45 and 90 make
    // the full 180 ms. A hidden holder counts as zero, whatever height it last had.
    const auto heightAt = [&](qint64 milliseconds) {
        animations_->advance(milliseconds);
        return holder.isVisibleTo(&view()) ? holder.height() : 0;
    };

    readiness_->stateObservable().set(State::preparing(0.1));
    h.loop.runUntilIdle();
    EXPECT_TRUE(holder.isVisibleTo(&view())) << "on screen from the first moment";
    EXPECT_EQ(heightAt(0), 0);
    const int early = heightAt(45);
    EXPECT_GT(early, 0);
    // The integer division makes the bound 9, so at 45 of 180 ms the strip must be between 1 and 8
    // high. A linear opening would already be near 39 / 4 = 9.75 and fail.
    EXPECT_LT(early, full / 4) << "eases in: a quarter of the time opens less than a quarter";
    EXPECT_NEAR(heightAt(45), full / 2.0, 1.0) << "halfway at half the time";
    EXPECT_EQ(heightAt(90), full);

    // The preparation ends while the strip is half closed, and a new one starts: it opens
    // again from where it is, in half the time.
    readiness_->stateObservable().set(State::ready());
    h.loop.runUntilIdle();
    // Half of the 180 ms has passed, so about 19.5 of the 39 remain. The tolerance of one covers
    // rounding to whole pixels.
    EXPECT_NEAR(heightAt(90), full / 2.0, 1.0);
    EXPECT_TRUE(holder.isVisibleTo(&view())) << "still closing";
    readiness_->stateObservable().set(State::preparing(0.2));
    h.loop.runUntilIdle();
    EXPECT_EQ(heightAt(90), full);

    readiness_->stateObservable().set(State::ready());
    h.loop.runUntilIdle();
    animations_->advance(180);
    EXPECT_FALSE(holder.isVisibleTo(&view())) << "gone once closed";
}

TEST_F(HomeViewTest, AChangedTotalRollsItsDigitsAndEndsAsItWouldBeDrawnStill) {
    open();
    std::string nine;
    for (int i = 0; i < 9; ++i) nine += "word ";
    // Nine words first, so that one more takes the total from 9 to 10 and the roll also has to
    // deal with a new digit.
    statistics_.record(nine, 0);
    settle();
    const QImage before = picture("count-9");

    statistics_.record("word", 0);
    h.loop.runUntilIdle();
    animations_->advance(HomeView::countingMilliseconds / 2);
    // Passing true keeps picture from advancing the clock, which would finish the roll and make
    // this the same image as the last one.
    const QImage middle = picture("count-rolling", true);
    animations_->advance(HomeView::countingMilliseconds);
    const QImage after = picture("count-10");
    EXPECT_NE(middle, before);
    EXPECT_NE(middle, after);
    EXPECT_NE(before, after);

    // Drawn again with nothing changing, the total looks as it did when its roll ended.
    window_->hide();
    // Hiding and showing forces a fresh drawing with no roll in progress. An exact match shows
    // that the last frame of the roll leaves no offset or blending behind.
    window_->show();
    EXPECT_EQ(picture("count-10-still"), after);
}

TEST_F(HomeViewTest, TheTilesFollowTheTotalsWithTheLocalesDigitGrouping) {
    open();
    std::string transcript;
    for (int i = 0; i < 1234; ++i) transcript += "word ";
    // The totals add up over the rows: the second record makes 2 × 1234 = 2468 words and 30 + 4000
    // = 4030 seconds, which is 67 whole minutes, or 1h 7m. The first row's 30 seconds fall under a
    // minute and show as "<1 min".
    const struct {
        double seconds;
        const char* words;
        const char* duration;
    } cases[] = {{30, "1,234", "<1 min"}, {4000, "2,468", "1h 7m"}};
    for (const auto& c : cases) {
        statistics_.record(transcript, c.seconds);
        h.loop.runUntilIdle();
        // Searches every label in the view by its text, so the test does not depend on how the
        // tiles are nested or ordered.
        const auto tiles = view().findChildren<QLabel*>();
        std::vector<std::string> texts;
        for (const QLabel* label : tiles) texts.push_back(label->text().toStdString());
        EXPECT_NE(std::find(texts.begin(), texts.end(), c.words), texts.end()) << c.words;
        EXPECT_NE(std::find(texts.begin(), texts.end(), c.duration), texts.end()) << c.duration;
    }
    picture("totals");
}

TEST_F(HomeViewTest, AFractionThatIsNotANumberShowsTheFirstStep) {
    open();
    const double fractions[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()};
    for (const double fraction : fractions) {
        // Published on the readiness object, so the value travels through the model to the label
        // as a real one would.
        readiness_->stateObservable().set(State::preparing(fraction));
        settle();
        EXPECT_EQ(view().percentageLabel().text().toStdString(), "2%") << fraction;
    }
}

// The columns of `image` that hold ink: pixels far from the background at (0, 0).
std::pair<int, int> inkSpan(const QImage& image) {
    const QColor ground = image.pixelColor(0, 0);
    // Without any ink these starting values give a span of -1 - width + 1, which is negative, so a
    // blank picture fails the width check instead of passing it.
    int first = image.width(), last = -1;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // Lightness runs from 0 to 255. A difference of 60 or less is treated as ground, which
            // leaves out the faint edges that smoothing puts around letters.
            if (std::abs(c.lightness() - ground.lightness()) > 60) {
                first = std::min(first, x);
                last = std::max(last, x);
            }
        }
    return {first, last};
}

QImage rendered(const QWidget& widget) {
    QImage image(widget.size(), QImage::Format_ARGB32);
    image.fill(VocalithTheme::canvas());
    // DrawChildren without DrawWindowBackground keeps the canvas colour filled in above as the
    // ground. The cast is needed because QWidget::render is not const, and the image has one pixel
    // per logical unit whatever the window's ratio.
    const_cast<QWidget&>(widget).render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

TEST_F(HomeViewTest, OutsideTextIsShownAsWrittenNeverAsMarkup) {
    open();
    driver_.delegate->didFindValidUpdate(
        {"150", "<b>x</b>", std::nullopt, "https://x.example.org/a.tar.gz", 10, "sig"});
    // Set on the model directly, since no load could fail with a message of the test's choosing:
    // the model shows its own fixed text for a failure.
    model_->postProcessingError.set("<b>x</b> & <i>y</i>");
    settle();
    picture("markup");
    EXPECT_EQ(view().updateButton().text().toStdString(), "Update to <b>x</b>…");

    const struct {
        const QLabel* label;
        QString literal;
    } cases[] = {
        {&view().updateStatusLabel(), QStringLiteral("Version <b>x</b> is available.")},
        {&view().errorLabel(), QStringLiteral("<b>x</b> & <i>y</i>")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.label->text(), c.literal);
        // As markup the line would read "Version x is available." or "x & y": far narrower.
        const auto [first, last] = inkSpan(rendered(*c.label));
        const double literalWidth = QFontMetricsF(c.label->font()).horizontalAdvance(c.literal);
        EXPECT_GT(last - first + 1, 0.9 * literalWidth) << c.literal.toStdString();
    }

    // A feed version with an ampersand is not taken as a mnemonic marker.
    driver_.delegate->didFindValidUpdate({"151", "R&D", std::nullopt, "https://x.example.org/a.tar.gz", 10, "sig"});
    settle();
    // In a button's text a doubled ampersand is drawn as one, so the user sees "R&D" while text()
    // returns the escaped form.
    EXPECT_EQ(view().updateButton().text().toStdString(), "Update to R&&D…");
}

TEST_F(HomeViewTest, ALongFailureStaysOnOneLineShortenedInTheMiddle) {
    open();
    const std::string message =
        "The update feed at the mirror answered with a page the driver could not read, after three "
        "attempts over a slow connection that dropped twice, ending with a certificate error.";
    driver_.delegate->didAbortWithError({"network", 6, message});
    settle();
    picture("long-failure");
    const QLabel& line = view().updateStatusLabel();
    // The label keeps the whole sentence as its text; the shortening happens only when it is
    // painted. That is why the checks below compare pixels as well.
    EXPECT_EQ(line.text().toStdString(), "Couldn't check just now: " + message);
    EXPECT_EQ(line.height(), QFontMetrics(line.font()).height()) << "one line";
    EXPECT_LE(line.width(), HomeView::frameSize.width() - 64);

    // What shows is the sentence elided in its middle: its start and its end, nothing wider.
    const QString expected = QFontMetricsF(line.font()).elidedText(line.text(), Qt::ElideMiddle, line.width());
    EXPECT_TRUE(expected.startsWith("Couldn't check")) << expected.toStdString();
    EXPECT_TRUE(expected.endsWith("certificate error.")) << expected.toStdString();
    QImage reference(line.size(), QImage::Format_ARGB32);
    reference.fill(VocalithTheme::canvas());
    {
        // The inner scope ends the painter before the image is compared. Font, colour, alignment
        // and elided text must match what the label uses, because the comparison is exact to the
        // pixel.
        QPainter painter(&reference);
        painter.setFont(line.font());
        painter.setPen(VocalithTheme::secondaryText());
        painter.drawText(line.rect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, expected);
    }
    EXPECT_EQ(rendered(line), reference);
}

TEST_F(HomeViewTest, ADarkPaletteRepaintsEveryThemedColourWithoutRebuilding) {
    // The switch must be on, because its track is compared with the primary action colour below.
    defaults_.setValue(AppPreferences::postProcessingEnabledKey, true);
    open();
    const HomeView* before = &view();
    // Reached as the switch's grandparent, so an extra layout widget between them would move the
    // probes. The points are chosen to hit plain colour: near the card's top edge, in the window's
    // corner and at the left end of the track.
    QWidget& card = *view().postProcessingSwitch().parentWidget()->parentWidget();
    const QPoint cardProbe = card.mapTo(window_.get(), QPoint(card.width() / 2, 8));
    const QPoint canvasProbe(8, 8);
    const QWidget& toggle = view().postProcessingSwitch();
    const QPoint trackProbe = toggle.mapTo(window_.get(), QPoint(6, toggle.height() / 2));

    const struct {
        const char* name;
        QPalette palette;
    } cases[] = {{"light", testing::lightDesktopPalette()}, {"dark", testing::darkDesktopPalette()}};
    std::vector<QRgb> canvases;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QApplication::setPalette(c.palette);
        const QImage image = picture(std::string("palette-") + c.name);
        // The same address means the view was repainted and not replaced by a new one.
        EXPECT_EQ(&view(), before);
        EXPECT_EQ(image.pixelColor(canvasProbe), VocalithTheme::canvas(c.palette));
        EXPECT_EQ(image.pixelColor(cardProbe), VocalithTheme::surface(c.palette));
        EXPECT_EQ(image.pixelColor(trackProbe), VocalithTheme::primaryAction(c.palette));
        canvases.push_back(image.pixel(canvasProbe));
    }
    // The checks above compare with the theme's own answer and would also pass if it ignored the
    // palette. This one requires the two canvases to differ.
    EXPECT_NE(canvases[0], canvases[1]);
}

// Fixed in size, the window has nothing to maximize to: its frame offers minimize and close.
TEST_F(HomeViewTest, TheWindowAsksForMinimizeAndCloseButNotMaximize) {
    const Qt::WindowFlags flags = open().windowFlags();
    // Without the customize hint a window manager gets every button, maximize included.
    EXPECT_TRUE(flags & Qt::CustomizeWindowHint);
    EXPECT_TRUE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
}

TEST_F(HomeViewTest, TheWindowHidesOnCloseAndOffersTheMenuWithoutATray) {
    StatusMenu::Inputs inputs;
    inputs.versionDescription = "1.4 (140)";
    inputs.updateMenuTitle = "Check for Updates…";
    inputs.devices = {{"usb", "R&D Mic", 0, 0}};
    inputs.storedDeviceId = "usb";
    std::vector<StatusMenu::Row> chosen;
    // Both callbacks capture by reference, so the rows follow later changes to inputs, and every
    // choice, from a menu entry or a button, ends up in chosen.
    HomeWindow& window = open(HomeWindow::TraylessActions{
        [&] { return StatusMenu::rows(inputs); }, [&](const StatusMenu::Row& row) { chosen.push_back(row); }});
    EXPECT_EQ(window.windowTitle().toStdString(), "Vocalith");
    window.show();
    picture("trayless");

    std::vector<std::string> titles;
    for (QAbstractButton* button : window.actionButtons()) titles.push_back(button->text().toStdString());
    EXPECT_EQ(titles,
              (std::vector<std::string>{"Microphone", "Start Recording", "Run Setup Again…", "Quit Vocalith"}));

    // The buttons are listed as QAbstractButton, which has no menu(). The cast relies on the first
    // one being the Microphone push button.
    auto* microphone = static_cast<QPushButton*>(window.actionButtons()[0]);
    ASSERT_NE(microphone->menu(), nullptr);
    inputs.devices.push_back({"hdmi", "Monitor", 0, 0});
    // Stands in for the user opening the menu. The second device was added after the window was
    // built, so it appears only if the entries are read again at this signal.
    Q_EMIT microphone->menu()->aboutToShow();
    const auto entries = microphone->menu()->actions();
    ASSERT_EQ(entries.size(), 4) << "the default, a separator and both devices, read when the menu shows";
    EXPECT_EQ(entries[2]->text().toStdString(), "R&&D Mic");
    EXPECT_TRUE(entries[2]->isChecked());
    // Entry 3 is the device just added, after the default at 0, the separator at 1 and the stored
    // microphone at 2.
    entries[3]->trigger();
    window.actionButtons()[3]->click();
    ASSERT_EQ(chosen.size(), 2u);
    EXPECT_EQ(chosen[0].deviceId, "hdmi");
    EXPECT_EQ(chosen[1].action, StatusMenu::Action::quit);

    window.close();
    EXPECT_TRUE(window.isHidden());
    EXPECT_TRUE(window_) << "the window is kept for the next showing";

    // The old window is destroyed before another is opened. Calling open without actions is how a
    // window is made when a tray is present.
    window_.reset();
    open();
    EXPECT_TRUE(window_->actionButtons().empty()) << "with a tray the tray has the actions";
}

}  // namespace
}  // namespace murmurline
