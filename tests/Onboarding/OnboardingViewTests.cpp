/*
 * Checks the setup pages and their window without a screen, by what they show and how they answer
 * input. Most tests look up a prepared scene by name, build an OnboardingStage from it and read
 * the page the stage's view currently holds. From there a test changes a value in the model, or
 * sends a key or click, runs the fixture's loop until idle, and compares the widgets with expected
 * texts, geometry or pixels. The loop run has to come before the reading, since changes in the
 * model reach the page through that loop.
 */
#include "Onboarding/OnboardingView.h"

#include "App/Core/VocalithTheme.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QKeyEvent>

#include <algorithm>
#include <cmath>
#include <limits>

#include "Onboarding/OnboardingDownloadPage.h"
#include "Onboarding/OnboardingOutputPage.h"
#include "Onboarding/OnboardingPermissionPage.h"
#include "Onboarding/OnboardingStepIndicator.h"
#include "Onboarding/OnboardingWindow.h"
#include "Support/OffscreenApplication.h"
#include "Support/OnboardingScenes.h"

namespace murmurline {
namespace {

using Step = OnboardingViewModel::Step;
using Kind = OnboardingViewModel::DownloadState::Kind;

// One application serves the whole suite: it is set up before the first test builds a widget and
// ended after the last one is done.
class OnboardingViewTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { offscreenApplication(); }
    // Before the process's own teardown, which Qt's windowing must not outlive.
    static void TearDownTestSuite() { endOffscreenApplication(); }
};

// Hands out a reference into the list that onboardingScenes() gives, so the list has to outlive
// the call. Names are compared as strings, by content and not by pointer.
const OnboardingScene& scene(const char* name) {
    for (const auto& s : onboardingScenes())
        if (std::string(s.name) == name) return s;
    // A misspelt name in a test table ends that test with the name as the message, instead of
    // running it on some other scene.
    throw std::logic_error(name);
}

// Counts the pixels whose red, green and blue each lie within the tolerance, limits included;
// alpha is not looked at. With the default of 12, a red of 50 accepts 38 to 62.
int countNear(const QImage& image, const QColor& color, int tolerance = 12) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor p = image.pixelColor(x, y);
            if (std::abs(p.red() - color.red()) <= tolerance && std::abs(p.green() - color.green()) <= tolerance &&
                std::abs(p.blue() - color.blue()) <= tolerance)
                ++count;
        }
    return count;
}

// `top` painted over an opaque `bottom`.
QColor over(const QColor& top, const QColor& bottom) {
    // Plain source-over mixing, channel by channel. Black at 38 % over white gives 0 × 0.38 + 1 ×
    // 0.62, a light grey of 0.62. The result is opaque, as fromRgbF gets no alpha.
    const double a = top.alphaF();
    return QColor::fromRgbF(float(top.redF() * a + bottom.redF() * (1 - a)),
                            float(top.greenF() * a + bottom.greenF() * (1 - a)),
                            float(top.blueF() * a + bottom.blueF() * (1 - a)));
}

// Draws a widget at one image pixel per widget unit, so a position in the widget's own coordinates
// can be used directly to read a pixel.
QImage picture(QWidget& widget) {
    QImage image(widget.size(), QImage::Format_ARGB32_Premultiplied);
    // DrawChildren alone leaves out the window background, so the image is filled with the
    // palette's window colour first; otherwise translucent parts would mix with undefined pixels.
    image.fill(widget.palette().color(QPalette::Window));
    QPainter painter(&image);
    widget.render(&painter, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

// Every page state: what the page offers, and its picture for a person to look at.
TEST_F(OnboardingViewTest, EveryPageStateOffersItsActionsAndIsPictured) {
    // One row per scene. The last column is compared with the summary on the download page and
    // with the note on permission pages; the output and ready pages have neither, so their rows
    // must hold an empty string.
    const struct {
        const char* scene;
        Step step;
        const char* primary;
        bool enabled, spinner, back;
        const char* summaryOrNote;
    } cases[] = {
        {"output-raw", Step::output, "Continue", true, false, false, ""},
        {"output-cleaner", Step::output, "Continue", true, false, false, ""},
        {"download-idle", Step::download, "Downloading…", false, true, false, ""},
        {"download-downloading", Step::download, "Downloading…", false, true, false, "35% complete"},
        {"download-sizes", Step::download, "Downloading…", false, true, false, "22% complete · 812 MB to download"},
        {"download-failed", Step::download, "Try Again", true, false, true,
         "Speech recognition: The disk is full."},
        {"download-ready", Step::download, "Continue", true, false, true, ""},
        {"microphone-waiting", Step::microphone, "Enable Microphone", true, false, true, ""},
        {"microphone-denied", Step::microphone, "Open Microphone Settings", true, false, true,
         OnboardingPermissionPage::microphoneSettingsHelp},
        {"microphone-server-refused", Step::microphone, "Try Again", true, false, true,
         OnboardingPermissionPage::microphoneServerHelp},
        {"microphone-live", Step::microphone, "Continue", true, false, true, ""},
        {"accessibility-before", Step::accessibility, "Check Input Access", true, false, true,
         OnboardingPermissionPage::commandsIntro},
        {"accessibility-requested", Step::accessibility, "Check Permission", true, false, true,
         OnboardingPermissionPage::commandsIntro},
        {"accessibility-troubleshooting", Step::accessibility, "Check Permission", true, false, true,
         OnboardingPermissionPage::accessibilityTroubleshooting},
        {"accessibility-granted", Step::accessibility, "Continue", true, false, true, ""},
        {"accessibility-fn-keyboard", Step::accessibility, "Check Input Access", true, false, true,
         OnboardingPermissionPage::commandsIntro},
        {"ready", Step::ready, "Start Using Vocalith", true, false, true, ""},
        {"ready-clipboard-only", Step::ready, "Start Using Vocalith", true, false, true, ""},
    };
    const QString folder = QStringLiteral(MURMURLINE_BINARY_DIR "/pictures");
    // Saving a picture does not create its folder, so the folder has to exist before the first
    // case.
    QDir().mkpath(folder);
    for (const auto& c : cases) {
        // A fresh stage for each row keeps one scene's state from leaking into the next.
        OnboardingStage stage(scene(c.scene));
        auto& page = stage.view->page();
        // Stops the whole test on a wrong step, because the remaining checks would then describe
        // another page.
        ASSERT_EQ(page.step(), c.step) << c.scene;
        auto& actions = page.actions();
        EXPECT_EQ(actions.primary().text().toStdString(), c.primary) << c.scene;
        EXPECT_EQ(actions.primary().isEnabled(), c.enabled) << c.scene;
        EXPECT_EQ(actions.primary().showsProgress(), c.spinner) << c.scene;
        // isHidden() reports only whether the button itself was hidden. isVisible() would also be
        // false when a parent is not on show, and so would say nothing about the button.
        EXPECT_EQ(!actions.back().isHidden(), c.back) << c.scene;
        QString shown;
        // The cast yields null for any other kind of page, which leaves the text empty or for the
        // next line to fill.
        if (auto* download = dynamic_cast<OnboardingDownloadPage*>(&page)) shown = download->summary();
        if (auto* permission = dynamic_cast<OnboardingPermissionPage*>(&page)) shown = permission->note();
        EXPECT_EQ(shown.toStdString(), c.summaryOrNote) << c.scene;
        EXPECT_TRUE(stage.render(2).save(folder + QStringLiteral("/setup-%1.png").arg(QString::fromUtf8(c.scene))))
            << c.scene;
    }
}

// The failure line breaks where the message breaks: each model's line keeps its label, all of
// it is shown, and a message of one line sits in the middle.
TEST_F(OnboardingViewTest, AFailureShowsEveryLineWholeWithItsLabel) {
    // Long enough to need more than one line on the page, so the label of the second model cannot
    // be expected at a fixed line number.
    const std::string longSpeech =
        "Speech recognition: Could not reach the model server. Check your connection and try again. "
        "(Could not resolve host: huggingface.co)";
    const struct {
        const char* what;
        std::string message;
    } cases[] = {
        {"one short line", "Speech recognition: The disk is full."},
        {"both short", "Speech recognition: Offline.\nText cleanup: Bad weights."},
        {"a first line that wraps", longSpeech + "\nText cleanup: Bad weights."},
        {"both wrap", longSpeech + "\nText cleanup: The language model could not be loaded: the file "
                                   "model.safetensors is shorter than its header says."},
        {"a cleanup line too long for its two lines",
         longSpeech +
             "\nText cleanup: The model could not be loaded: Qwen3 0.6B could not be prepared. The download "
             "of the model mlx-community/Qwen3-0.6B-4bit at main failed: Couldn't connect to server "
             "(Failed to connect to 127.0.0.1 port 9 after 0 ms: Connection refused)"},
    };
    // All messages go through the same page, one after another, so the test also covers the text
    // growing and shrinking in place. The page reference stays usable because the step does not
    // change.
    OnboardingStage stage(scene("download-failed"));
    auto& page = dynamic_cast<OnboardingDownloadPage&>(stage.view->page());
    for (const auto& c : cases) {
        stage.model->downloadState.set(OnboardingViewModel::DownloadState::failed(c.message));
        stage.fixture.h.loop.runUntilIdle();
        // Layouts are recomputed through posted events, so geometry read straight after the change
        // could still be the old one. The rounds repeat because one layout pass can bring on
        // another in a parent.
        for (int round = 0; round < 4; ++round) QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        const QStringList lines = page.failureText().visibleLines();
        // Both sides are brought to one form: shown lines are joined by spaces and the message's
        // own newline becomes a space. "Offline.\nText cleanup:" and a break made by wrapping then
        // compare alike, wherever the font makes the text wrap.
        const std::string shown = lines.join(QLatin1Char(' ')).toStdString();
        std::string whole = c.message;
        std::replace(whole.begin(), whole.end(), '\n', ' ');
        // The expectation is picked by the words "too long" in the case's description, so
        // rewording that description changes which checks run.
        const bool cut = std::string(c.what).find("too long") != std::string::npos;
        if (!cut) {
            EXPECT_EQ(shown, whole) << c.what;
        } else {
            // Only the cleanup message may be shortened: the speech part must come through
            // unbroken, the ellipsis must end the last line, and the tooltip must still carry the
            // full message.
            EXPECT_EQ(shown.substr(0, longSpeech.size()), longSpeech) << "the first line stays whole";
            EXPECT_TRUE(lines.back().endsWith(QStringLiteral("…"))) << c.what;
            EXPECT_EQ(page.failureText().toolTip().toStdString(), c.message);
        }
        ASSERT_FALSE(lines.isEmpty()) << c.what;
        EXPECT_TRUE(lines.front().startsWith(QStringLiteral("Speech recognition: "))) << c.what;
        // With two messages the second label has to begin a line of its own. Its position depends
        // on how the first message wraps, so any line may match.
        if (c.message.find('\n') != std::string::npos) {
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const QString& line) {
                return line.startsWith(QStringLiteral("Text cleanup: "));
            })) << c.what;
        }
        // The visible region is clipped by the parents, so it is shorter than the widget as soon
        // as the layout gives the text less room than it takes.
        EXPECT_EQ(page.failureText().visibleRegion().boundingRect().height(), page.failureText().height())
            << c.what << ": the text is cut";
        // QRect's bottom() is the last row inside the rectangle, so a difference of 10 means nine
        // free pixel rows between the two.
        EXPECT_GE(page.row(1).geometry().top() - page.row(0).geometry().bottom(), 10)
            << c.what << ": rows squeezed";
    }
    // One line: the glyph and the text together sit in the middle of the line.
    stage.model->downloadState.set(OnboardingViewModel::DownloadState::failed(cases[0].message));
    stage.fixture.h.loop.runUntilIdle();
    QApplication::processEvents();
    auto& text = page.failureText();
    // The centred group starts 19 pixels before the text, since the glyph stands there. With the
    // text from 119 to 300 the group runs from 100 to 300, its middle is 200, and the line should
    // be about 400 wide.
    const int left = text.geometry().left() - 14 - 5;
    const int middle = (left + text.geometry().right()) / 2;
    EXPECT_NEAR(middle, page.summaryLine().width() / 2, 3);
    EXPECT_EQ(text.visibleLines().size(), 1);
}

// While files download each row shows how much of them is on disk, and the summary the size of
// the whole run; a finished row no longer counts its bytes.
TEST_F(OnboardingViewTest, TheDownloadPageShowsTheSizes) {
    using Bytes = OnboardingViewModel::ByteCounts;
    OnboardingStage stage(scene("download-downloading"));
    auto& page = dynamic_cast<OnboardingDownloadPage&>(stage.view->page());
    EXPECT_EQ(page.summary().toStdString(), "35% complete") << "no sizes before the hub lists them";
    // Sizes are counted in decimal megabytes: 120'000'000 bytes read as 120 MB. The summary adds
    // the two totals, 612 + 200 = 812, and leaves out what is already on disk.
    stage.model->transcriptionBytes.set(Bytes{120'000'000, 612'000'000});
    stage.model->postProcessingBytes.set(Bytes{50'000'000, 200'000'000});
    stage.fixture.h.loop.runUntilIdle();
    EXPECT_EQ(page.row(0).shownStatus().toStdString(), "Downloading… · 120 of 612 MB");
    EXPECT_EQ(page.row(1).shownStatus().toStdString(),
              stage.model->postProcessingStatus.value() + " · 50 of 200 MB");
    // The percentage still comes from the progress values and not from the bytes, where 170 of 812
    // MB would give 20 %.
    EXPECT_EQ(page.summary().toStdString(), "35% complete · 812 MB to download");
    EXPECT_NE(page.row(0).accessibleName().indexOf(QStringLiteral("120 of 612 MB")), -1);
    QDir().mkpath(QStringLiteral(MURMURLINE_BINARY_DIR "/pictures"));
    stage.render(2).save(QStringLiteral(MURMURLINE_BINARY_DIR "/pictures/setup-download-sizes.png"));

    // With speech at 1.0 and cleanup still at about 0.2, the mean is 60 %. The total stays at 812
    // MB because it is the size of the run, not of what remains.
    stage.model->transcriptionProgress.set(1.0);
    stage.model->transcriptionStatus.set("Ready");
    stage.fixture.h.loop.runUntilIdle();
    EXPECT_EQ(page.row(0).shownStatus().toStdString(), "Ready");
    EXPECT_EQ(page.summary().toStdString(), "60% complete · 812 MB to download");
}

// The pages name the key the program will watch, on the keycaps too, never a fixed "Fn".
TEST_F(OnboardingViewTest, ThePagesNameTheWatchedKey) {
    // The spoken name and the printed cap differ: "Right Ctrl" is shown as "Ctrl" on the cap, and
    // "Fn" as "fn". Hence the separate columns.
    const struct {
        const char* scene;
        const char* key;
        const char* hold;
        const char* doubleTap;
        const char* cap;
    } cases[] = {
        {"accessibility-before", "Right Ctrl", "Hold Right Ctrl", "Double-tap Right Ctrl", "Ctrl"},
        {"accessibility-fn-keyboard", "Fn", "Hold Fn", "Double-tap Fn", "fn"},
    };
    for (const auto& c : cases) {
        OnboardingStage stage(scene(c.scene));
        auto& page = dynamic_cast<OnboardingPermissionPage&>(stage.view->page());
        const auto cards = page.gestureCards();
        // Guards the two indexed reads below.
        ASSERT_EQ(cards.size(), 2u) << c.scene;
        EXPECT_EQ(cards[0]->title().toStdString(), c.hold) << c.scene;
        EXPECT_EQ(cards[1]->title().toStdString(), c.doubleTap) << c.scene;
        // The double-tap card draws its key twice, once for each tap.
        EXPECT_EQ(cards[1]->keycaps().size(), 2u) << c.scene;
        for (auto* card : cards)
            for (auto* cap : card->keycaps()) {
                EXPECT_EQ(cap->text().toStdString(), c.cap) << c.scene;
                EXPECT_EQ(cap->accessibleName().toStdString(), std::string(c.key) + " key") << c.scene;
            }
        // A page without a subtitle gives an empty string here, so the search below fails with a
        // message instead of reading an empty optional.
        const std::string subtitle = page.hero().subtitle().value_or(QString()).toStdString();
        EXPECT_NE(subtitle.find(std::string("watch the ") + c.key + " key"), std::string::npos) << subtitle;
        EXPECT_EQ(page.hero().title().toStdString(), "Enable input access");
    }
    OnboardingStage ready(scene("ready"));
    EXPECT_EQ(ready.view->page().hero().subtitle().value_or(QString()).toStdString(),
              "Hold Right Ctrl for push-to-talk, or double-tap it for continuous recording.");
}

// The summary is the mean of both fractions, cut down to a whole percent: 0.29 and 0.0 give 14.5,
// shown as 14. Rounding would let 0.999 read as 100 before the download is done. A real 0.0 stays
// zero; only values that are not finite become 2 %, so NaN with 1.0 gives (0.02 + 1) / 2, or 51 %.
TEST_F(OnboardingViewTest, SummaryAndRowPercentagesTruncateAndStayFinite) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double speech, language;
        const char* summary;
        const char* speechLabel;
    } cases[] = {
        {0.5, 0.2, "35% complete", "Speech recognition, Downloading…, 50 percent"},
        {0.999, 0.999, "99% complete", "Speech recognition, Downloading…, 99 percent"},
        // 0.29 × 100 lies just below 29 in double precision.
        {0.29, 0.0, "14% complete", "Speech recognition, Downloading…, 28 percent"},
        // A value that is no fraction counts as the first visible step, 2 %.
        {nan, 1.0, "51% complete", "Speech recognition, Downloading…, 2 percent"},
        {inf, -inf, "2% complete", "Speech recognition, Downloading…, 2 percent"},
    };
    OnboardingStage stage(scene("download-downloading"));
    auto& page = dynamic_cast<OnboardingDownloadPage&>(stage.view->page());
    for (const auto& c : cases) {
        stage.model->transcriptionProgress.set(c.speech);
        stage.model->postProcessingProgress.set(c.language);
        stage.fixture.h.loop.runUntilIdle();
        EXPECT_EQ(page.summary().toStdString(), c.summary) << c.speech << " " << c.language;
        EXPECT_EQ(page.row(0).accessibleName().toStdString(), c.speechLabel) << c.speech;
    }
}

// Uses the pixels of the drawn row, as the badge shows up in colour. 0.999 is the near miss: it
// must not yet count as finished.
TEST_F(OnboardingViewTest, ARowAtExactlyOneShowsTheCheckBadge) {
    OnboardingStage stage(scene("download-downloading"));
    auto& page = dynamic_cast<OnboardingDownloadPage&>(stage.view->page());
    auto& row = page.row(1);
    const QColor success = VocalithTheme::success(row.palette());
    for (const double progress : {0.999, 1.0}) {
        stage.model->postProcessingProgress.set(progress);
        stage.fixture.h.loop.runUntilIdle();
        // The zero count at 0.999 also proves that nothing else in the row comes near the success
        // colour, so the pixels found at 1.0 belong to the badge.
        const int green = countNear(picture(row), success);
        if (progress < 1.0)
            EXPECT_EQ(green, 0) << progress;
        else
            EXPECT_GT(green, 100) << progress;
    }
    // Progress alone does not touch the status text, so the spoken name pairs the model's
    // unchanged status with 100 percent.
    EXPECT_EQ(row.accessibleName().toStdString(),
              "Text cleanup, " + stage.model->postProcessingStatus.value() + ", 100 percent");
}

// Marks count from zero and the label from one: index 2 is spoken as step 3.
TEST_F(OnboardingViewTest, StepMarksAndTheirLabelFollowTheStep) {
    const struct {
        const char* scene;
        int current;
        const char* label;
    } cases[] = {
        {"output-raw", 0, "Setup step 1 of 5"},
        {"microphone-waiting", 2, "Setup step 3 of 5"},
        {"ready", 4, "Setup step 5 of 5"},
    };
    for (const auto& c : cases) {
        OnboardingStage stage(scene(c.scene));
        auto& marks = stage.view->stepIndicator();
        EXPECT_EQ(marks.accessibleName().toStdString(), c.label) << c.scene;
        const QPalette& colours = marks.palette();
        const QImage image = picture(marks);
        for (int i = 0; i < OnboardingViewModel::stepCount; ++i) {
            const QRectF mark = marks.markRect(i);
            // The current step is told by shape as well as by colour: its mark is 24 wide, the
            // others 7.
            EXPECT_EQ(mark.width(), i == c.current ? 24 : 7) << c.scene << " mark " << i;
            // Done marks: the primary colour at 38 % over the canvas; later marks inactive.
            const QColor centre = image.pixelColor(mark.center().toPoint());
            const QColor drawn = i == c.current  ? VocalithTheme::primaryAction(colours)
                                 : i < c.current ? VocalithTheme::withOpacity(VocalithTheme::primaryAction(colours),
                                                                              OnboardingStepIndicator::doneOpacity)
                                                 : VocalithTheme::inactive(colours);
            // The done colour is translucent, so the pixel can only be compared after mixing it
            // with the canvas. For the opaque case the mixing changes nothing. The tolerance of 6
            // takes up rounding in the drawing.
            const QColor expected = over(drawn, VocalithTheme::canvas(colours));
            EXPECT_NEAR(centre.red(), expected.red(), 6) << c.scene << " mark " << i;
            EXPECT_NEAR(centre.blue(), expected.blue(), 6) << c.scene << " mark " << i;
        }
    }
}

// Rows where the step stays the same matter as much as the others: the first page has nowhere to
// go back to, and a disabled primary button must not be pressed through the keyboard.
TEST_F(OnboardingViewTest, ReturnPressesTheEnabledPrimaryAndEscapeGoesBackWhereOffered) {
    const struct {
        const char* scene;
        int key;
        Step after;
    } cases[] = {
        {"output-raw", Qt::Key_Return, Step::download},
        {"output-raw", Qt::Key_Escape, Step::output},
        {"download-downloading", Qt::Key_Return, Step::download},  // disabled
        {"download-downloading", Qt::Key_Escape, Step::download},  // no "Back" while downloading
        {"download-ready", Qt::Key_Enter, Step::microphone},
        {"microphone-live", Qt::Key_Escape, Step::download},
        {"ready", Qt::Key_Escape, Step::accessibility},
    };
    for (const auto& c : cases) {
        OnboardingStage stage(scene(c.scene));
        QKeyEvent press(QEvent::KeyPress, c.key, Qt::NoModifier);
        // The key goes straight to the view, so the outcome does not depend on which widget has
        // the focus.
        QApplication::sendEvent(stage.view.get(), &press);
        stage.fixture.h.loop.runUntilIdle();
        EXPECT_EQ(stage.model->step.value(), c.after) << c.scene << " key " << c.key;
        // Checked apart from the model's step, since the model could move on while the view still
        // held the old page.
        EXPECT_EQ(stage.view->page().step(), c.after) << c.scene << " key " << c.key;
    }
}

// The sign of the offset carries the direction: positive for a page entering after next(),
// negative after back().
TEST_F(OnboardingViewTest, ANewPageSlidesInFromTheSideItComesFrom) {
    OnboardingStage stage(scene("download-ready"));
    auto& model = *stage.model;
    model.next();
    stage.fixture.h.loop.runUntilIdle();
    ASSERT_TRUE(stage.view->isTransitioning());
    EXPECT_GT(stage.view->pageOffset(), 0);  // forward: from the trailing edge
    // Ends the slide at once instead of waiting for it, so the second move starts from a page at
    // rest.
    stage.view->finishTransition();
    EXPECT_EQ(stage.view->pageOffset(), 0);
    model.back();
    stage.fixture.h.loop.runUntilIdle();
    ASSERT_TRUE(stage.view->isTransitioning());
    EXPECT_LT(stage.view->pageOffset(), 0);  // backward: from the leading edge
    // During the slide page() already means the incoming page, not the one leaving.
    EXPECT_EQ(stage.view->page().step(), Step::download);
}

TEST_F(OnboardingViewTest, OutputCardsFollowTheChoiceAndReportEveryClick) {
    OnboardingStage stage(scene("output-raw"));
    auto& page = dynamic_cast<OnboardingOutputPage&>(stage.view->page());
    std::vector<bool> recorded;
    // The list of recorded values is declared first, so it outlives the subscription whose
    // callback writes to it. The check after the first click expects a single entry, so
    // subscribing must not report the current value.
    auto follow = stage.model->postProcessingEnabled.subscribe([&](const bool& v) { recorded.push_back(v); });
    EXPECT_EQ(page.card(0).accessibleDescription().toStdString(), "Selected");
    EXPECT_TRUE(page.card(0).isChecked());
    EXPECT_EQ(page.card(1).accessibleDescription().toStdString(), "Not selected");
    page.card(1).click();
    stage.fixture.h.loop.runUntilIdle();
    EXPECT_EQ(recorded, (std::vector<bool>{true}));
    EXPECT_EQ(page.card(1).accessibleDescription().toStdString(), "Selected");
    EXPECT_TRUE(page.card(1).isChecked());
    // A click does not toggle a card by itself: the model's choice decides.
    page.card(1).click();
    stage.fixture.h.loop.runUntilIdle();
    EXPECT_TRUE(page.card(1).isChecked());
    EXPECT_FALSE(page.card(0).isChecked());
    page.card(0).click();
    stage.fixture.h.loop.runUntilIdle();
    // Only the latest value is compared, which leaves open whether the repeated click on the
    // chosen card was reported again.
    EXPECT_EQ(recorded.back(), false);
    EXPECT_TRUE(page.card(0).isChecked());
}

// The scene starts with a level above zero, so the later comparison shows a real rise and not just
// the first value to arrive.
TEST_F(OnboardingViewTest, TheMicrophoneLevelReachesTheBarsOnTheMainLoop) {
    OnboardingStage stage(scene("microphone-live"));
    auto& page = dynamic_cast<OnboardingPermissionPage&>(stage.view->page());
    auto* panel = page.microphonePanel();
    ASSERT_NE(panel, nullptr);
    EXPECT_TRUE(panel->isGranted());
    EXPECT_EQ(panel->status().toStdString(), "Live");
    const double before = panel->level();
    EXPECT_GT(before, 0.0);
    EXPECT_EQ(before, stage.model->microphoneLevel.value());
    // The loop is not run here by the test itself, so hear() has to bring the level through the
    // model to the panel before it returns.
    stage.fixture.hear(0.9f);
    EXPECT_GT(panel->level(), before);
    EXPECT_EQ(panel->level(), stage.model->microphoneLevel.value());
}

// The title comes from the system's status at each redraw, not from the model's grant: an
// authorized status that the model has not noticed yet still asks, never sends to settings.
TEST_F(OnboardingViewTest, TheMicrophoneButtonFollowsTheSystemStatus) {
    using Status = Permissions::AuthorizationStatus;
    const struct {
        Status status;
        const char* title;
    } cases[] = {
        {Status::notDetermined, "Enable Microphone"},
        {Status::authorized, "Enable Microphone"},
        {Status::denied, "Open Microphone Settings"},
        {Status::restricted, "Try Again"},  // the sound server refused: no settings grant that
    };
    OnboardingStage stage(scene("microphone-waiting"));
    auto& page = stage.view->page();
    for (const auto& c : cases) {
        // The fake source is changed behind the model's back. The page learns of it only when it
        // redraws, which the next two lines bring about.
        stage.fixture.permissionsSource.status = c.status;
        stage.model->microphoneLevel.set(0);  // any announced change redraws
        stage.fixture.h.loop.runUntilIdle();
        // A granted microphone would turn the title into "Continue", so each case first makes sure
        // that the model still counts it as not granted.
        ASSERT_FALSE(stage.model->microphoneGranted.value());
        EXPECT_EQ(page.actions().primary().text().toStdString(), c.title) << static_cast<int>(c.status);
    }
}

// Closing the window is the user's way out of setup: it asks for the application's quit,
// which closes the window on its way; the window alone does not go.
TEST_F(OnboardingViewTest, ClosingTheWindowAsksToQuit) {
    // Builds the real window around a model instead of using a stage. The fixture comes first
    // because the window works with its permissions and loop, and so must be destroyed before it.
    OnboardingFixture fixture;
    auto model = fixture.make();
    OnboardingWindow window(model, fixture.permissions, fixture.h.loop);
    int quits = 0;
    // This handler only counts and quits nothing, so the window has to be still there afterwards.
    window.setCloseHandler([&] { ++quits; });
    window.show();
    EXPECT_EQ(window.windowTitle().toStdString(), "Vocalith Setup");
    EXPECT_EQ(window.size(), QSize(660, 540));
    // close() returns false when the widget refuses the close event; the request is passed to the
    // handler exactly once instead.
    EXPECT_FALSE(window.close());
    EXPECT_EQ(quits, 1);
    EXPECT_TRUE(window.isVisible());
    EXPECT_TRUE(window.windowFlags() & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(window.windowFlags() & Qt::WindowMinimizeButtonHint) << "nothing to come back to it by";
    EXPECT_FALSE(window.windowFlags() & Qt::WindowMaximizeButtonHint);
}

}  // namespace
}  // namespace murmurline
