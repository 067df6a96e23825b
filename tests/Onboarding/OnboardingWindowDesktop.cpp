// The setup window on a real desktop: Xvfb under a window manager, the PulseAudio server
// with a virtual microphone that flite speaks into. The microphone page must show the level
// moving while the voice plays.

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>

#include <algorithm>
#include <set>

#include "Concurrency/ManualClock.h"
#include "Concurrency/SteadyClock.h"
#include "Onboarding/OnboardingReadyPage.h"
#include "Onboarding/OnboardingPermissionPage.h"
#include "Onboarding/OnboardingWindow.h"
#include "Platform/Linux/PulseAudioConnection.h"
#include "Platform/Linux/PulseAudioDeviceList.h"
#include "Platform/Linux/PulseAudioInputLevelTap.h"
#include "Platform/Linux/PulseAudioPermissions.h"
#include "Platform/Qt/QtMainExecutor.h"
#include "Support/InMemoryDefaultsStore.h"
#include "Support/OnboardingFixture.h"
#include "Support/PulseAudioTestServer.h"
#include "Support/TemporaryFolder.h"

namespace murmurline {
namespace {

using Step = OnboardingViewModel::Step;

// The test walks the model to the microphone step, waits until the grant, the running test and the
// shown page agree, then samples the panel's level for as long as the phrase lasts. The
// expectations come after the sampling, so a failed run still leaves its picture behind if any
// level showed.
TEST(OnboardingWindowDesktop, TheMicrophonePageShowsTheLevelMovingWhileAVoiceSpeaks) {
    ASSERT_FALSE(qgetenv("DISPLAY").isEmpty()) << "the test services' X server is not running";
    ASSERT_TRUE(PulseAudioTestServer::ensureRunning()) << PulseAudioTestServer::problem();
    // Both variables have to be set before the QApplication is built, since Qt picks its platform
    // plugin in that constructor. The bus address is one that cannot be connected to, which keeps
    // the test off the session bus of the desktop.
    qputenv("QT_QPA_PLATFORM", "xcb");
    qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    // QApplication keeps a reference to argc and uses argv for as long as it lives, so these are
    // locals declared ahead of it and not temporaries. The array ends in a null pointer, as the
    // argv of main does.
    int argc = 1;
    char name[] = "onboarding-window-desktop";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);

    TemporaryFolder folder;
    VirtualMicrophone microphone("Setup test microphone");
    const SpokenPhrase phrase =
        SpokenPhrase::make(folder.path(), "Testing the microphone of the setup window, one two three.");

    // The models' services are scripted (both models are on disk); audio, the grant and the
    // main loop are the real ones.
    OnboardingFixture scripted;
    scripted.bothOnDisk();
    // The virtual microphone is chosen by its source name, so the test does not lean on whichever
    // source the server has as its default.
    scripted.preferences.setSelectedInputDeviceUID(microphone.sourceName());
    auto connection = std::make_shared<PulseAudioConnection>();
    PulseAudioPermissions audioPermissions(connection);
    PulseAudioInputLevelTap levelTap(connection);
    PulseAudioDeviceList devices(connection);
    OnboardingFixture::SettableInputAccess input;
    OnboardingFixture::RecordingDesktopSettings settings;
    SystemPermissions permissions(audioPermissions, input, settings);
    SteadyClock clock;
    QtMainExecutor mainLoop(clock);
    // The two model checks capture `scripted` by reference, so the fixture is declared before the
    // model and outlives it. Of the services passed here, the level tap and the device list are
    // the PulseAudio ones over the shared connection, where the next test passes the fixture's.
    auto model = OnboardingViewModel::create(
        {scripted.preferences, scripted.runner, *scripted.h.processor, scripted.readiness, permissions, levelTap,
         devices, mainLoop, clock, [&] { return ParakeetEngine::isModelDownloaded(scripted.engine); },
         [&] { return TranscriptPostProcessor::isModelDownloaded(OnboardingFixture::qwen, scripted.h.cacheRoot); },
         [] { return std::string(); }, [] { return std::string(); }},
        [] {});
    OnboardingWindow window(model, permissions, mainLoop);
    window.show();

    // Runs the Qt loop and the scripted services' loops until `done` or the time is up.
    auto runUntil = [&](int milliseconds, const std::function<bool()>& done) {
        QElapsedTimer elapsed;
        elapsed.start();
        // The condition is tested before each pass, so a wait whose condition holds already
        // returns without handling a single event. Each pass gives Qt at most 10 ms and then
        // settles the scripted services, so neither side can starve the other.
        while (elapsed.elapsed() < milliseconds && !done()) {
            QApplication::processEvents(QEventLoop::AllEvents, 10);
            scripted.settle();
        }
        // Asked once more after the loop, so a condition that came true in the very last pass
        // still counts. A `done` with side effects therefore runs one extra time.
        return done();
    };
    // At most four steps are taken, so a model that refuses to advance ends in the assertion below
    // and not in an endless loop. The result of the wait inside is dropped for the same reason:
    // only the step finally reached matters.
    for (int guard = 0; guard < 4 && model->step.value() != Step::microphone; ++guard) {
        model->next();
        runUntil(5000, [&] { return model->step.value() == Step::microphone ||
                                    model->downloadState->kind == OnboardingViewModel::DownloadState::Kind::ready; });
    }
    ASSERT_EQ(model->step.value(), Step::microphone);
    // The model can be at the step before the window shows its page, so the page's own step is
    // awaited too. Without that the cast below could meet the page of another step and throw
    // std::bad_cast.
    ASSERT_TRUE(runUntil(5000, [&] {
        return model->microphoneGranted.value() && model->isMicrophoneTestRunning() &&
               window.view().page().step() == Step::microphone;
    }))
        << "the microphone test did not start";
    auto& page = dynamic_cast<OnboardingPermissionPage&>(window.view().page());
    window.view().finishTransition();

    auto player = microphone.startPlaying(phrase.file);
    // Levels are kept as whole hundredths: 0.231 and 0.238 both become 23 and count once, while
    // 0.24 adds a second entry. Jitter below a hundredth thus seldom passes for movement.
    std::set<int> shownLevels;
    double loudest = 0;
    QImage loudestPicture;
    // The phrase's duration is in seconds: 3.2 s gives 3200 + 500 = 3700 ms. The extra half second
    // leaves room for the sound to start late and still be heard to its end.
    runUntil(static_cast<int>(phrase.duration * 1000) + 500, [&] {
        const double shown = page.microphonePanel()->level();
        shownLevels.insert(static_cast<int>(shown * 100));
        // The window is grabbed only when the level beats the highest so far, which saves a grab
        // on every pass and leaves the picture of the loudest moment. As `loudest` starts at 0, a
        // silent run keeps a null picture, which is why saving it is guarded below.
        if (shown > loudest) {
            loudest = shown;
            loudestPicture = window.grab().toImage();
        }
        // Never done, so the sampling uses up its whole time and does not stop at the first sound.
        return false;
    });
    player.reset();
    QDir().mkpath(QStringLiteral(MURMURLINE_BINARY_DIR "/pictures"));
    if (!loudestPicture.isNull())
        loudestPicture.save(QStringLiteral(MURMURLINE_BINARY_DIR "/pictures/setup-microphone-desktop.png"));

    EXPECT_EQ(page.microphonePanel()->status().toStdString(), "Live");
    EXPECT_EQ(page.actions().primary().text().toStdString(), "Continue");
    EXPECT_GT(loudest, 0.1) << "the spoken phrase never showed as a level";
    // A loud level alone would not prove movement: a meter jumping between 0 and 0.40 passes the
    // check above but yields only two entries here.
    EXPECT_GE(shownLevels.size(), 5u) << "the level did not move";
}

// The input-access page on the desktop, driven with the pointer: the commands are shown, the
// way on without access leads to clipboard-only dictation, and coming back to the window after
// granting access (in a terminal, say) re-reads it. The grants are polled on a clock that never
// moves here, so only the window's activation can bring the new answer.
TEST(OnboardingWindowDesktop, TheInputAccessPageOffersTheCommandsAClipboardOnlyWayOnAndReReadsOnReturn) {
    ASSERT_FALSE(qgetenv("DISPLAY").isEmpty()) << "the test services' X server is not running";
    qputenv("QT_QPA_PLATFORM", "xcb");
    qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    int argc = 1;
    char name[] = "onboarding-window-desktop";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);

    OnboardingFixture scripted;
    scripted.bothOnDisk();
    OnboardingFixture::SettableInputAccess input;
    // The trailing newline is part of the text. The page and the clipboard are both compared with
    // this string exactly, so trimming it on either way would fail the test.
    input.commands = "sudo udevadm control --reload && sudo udevadm trigger\n";
    OnboardingFixture::RecordingDesktopSettings settings;
    SystemPermissions permissions(scripted.permissionsSource, input, settings);
    SteadyClock clock;
    // Only the model is given this clock. The main loop keeps the steady one, so work that is due
    // there still runs while the model's time stands still.
    ManualClock stillClock;
    QtMainExecutor mainLoop(clock);
    int completions = 0;
    auto model = OnboardingViewModel::create(
        {scripted.preferences, scripted.runner, *scripted.h.processor, scripted.readiness, permissions,
         scripted.levelTap, scripted.devices, mainLoop, stillClock,
         [&] { return ParakeetEngine::isModelDownloaded(scripted.engine); },
         [&] { return TranscriptPostProcessor::isModelDownloaded(OnboardingFixture::qwen, scripted.h.cacheRoot); },
         [] { return std::string(); }, [] { return std::string(); }},
        [&] { ++completions; });
    OnboardingWindow window(model, permissions, mainLoop);
    window.move(40, 40);
    window.show();
    QWidget elsewhere;
    elsewhere.setWindowTitle(QStringLiteral("Another application"));
    elsewhere.resize(300, 200);
    // The other window begins 720 pixels to the right of the setup window's position (760 - 40),
    // so a setup window up to that width stays uncovered and can be clicked. It is not shown until
    // the test moves away.
    elsewhere.move(760, 40);

    auto runUntil = [&](int milliseconds, const std::function<bool()>& done) {
        QElapsedTimer elapsed;
        elapsed.start();
        while (elapsed.elapsed() < milliseconds && !done()) {
            QApplication::processEvents(QEventLoop::AllEvents, 10);
            scripted.settle();
        }
        return done();
    };
    // QProcess::execute blocks until xdotool has exited, and the Qt loop does not run meanwhile.
    // The effect of a click or an activation is therefore seen only in a later runUntil, never
    // straight after the call.
    auto xdotool = [](const QStringList& arguments) { return QProcess::execute(QStringLiteral("xdotool"), arguments); };
    auto click = [&](QWidget& widget) {
        // The pointer goes to the widget's centre in screen coordinates, so the widget must be
        // shown and laid out in its final place before it is clicked.
        const QPoint at = widget.mapToGlobal(widget.rect().center());
        xdotool({QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y())});
        xdotool({QStringLiteral("click"), QStringLiteral("1")});
    };
    auto activate = [&](QWidget& widget) {
        // Under the xcb platform winId is the X window's id, which is what xdotool expects. The
        // window manager answers the request with events, hence the wait for isActiveWindow.
        xdotool({QStringLiteral("windowactivate"), QString::number(widget.winId())});
        return runUntil(5000, [&] { return widget.isActiveWindow(); });
    };
    // Asks the view afresh on each call, because the page changes with the step. A reference kept
    // across a step may name a page that is no longer the current one, so `access` is fetched
    // again after coming back.
    auto page = [&]() -> OnboardingPage& { return window.view().page(); };
    const QString pictures = QStringLiteral(MURMURLINE_BINARY_DIR "/pictures");
    QDir().mkpath(pictures);

    ASSERT_TRUE(runUntil(5000, [&] { return window.isVisible() && window.isActiveWindow(); }));
    for (int guard = 0; guard < 6 && model->step.value() != Step::accessibility; ++guard) {
        model->next();
        // Waits for the view to catch up with the model as well as for the download state, so that
        // the next call of next() starts from a settled page.
        runUntil(3000, [&] {
            return model->downloadState->kind == OnboardingViewModel::DownloadState::Kind::ready &&
                   page().step() == model->step.value();
        });
    }
    ASSERT_EQ(model->step.value(), Step::accessibility);
    ASSERT_TRUE(runUntil(3000, [&] { return page().step() == Step::accessibility; }));
    window.view().finishTransition();
    auto* access = dynamic_cast<OnboardingPermissionPage*>(&page());
    ASSERT_NE(access, nullptr);
    ASSERT_NE(access->inputAccessHelp(), nullptr);
    EXPECT_TRUE(access->inputAccessHelp()->isVisible());
    EXPECT_EQ(access->inputAccessHelp()->commands().toStdString(), input.commands);
    EXPECT_EQ(access->gestureCards().front()->title().toStdString(), "Hold Right Ctrl");
    window.grab().save(pictures + QStringLiteral("/setup-input-access-desktop.png"));

    // The commands go to the clipboard with one click.
    click(access->inputAccessHelp()->copyLink());
    EXPECT_TRUE(runUntil(3000, [&] { return QGuiApplication::clipboard()->text().toStdString() == input.commands; }));

    // No access to be had: on to the last page, which says where the text goes.
    click(access->inputAccessHelp()->continueLink());
    ASSERT_TRUE(runUntil(3000, [&] { return page().step() == Step::ready; }));
    window.view().finishTransition();
    // A page without a subtitle compares as an empty string, so the check fails with a readable
    // message and no exception.
    EXPECT_EQ(page().hero().subtitle().value_or(QString()).toStdString(), OnboardingReadyPage::clipboardOnlySubtitle);
    window.grab().save(pictures + QStringLiteral("/setup-ready-clipboard-only-desktop.png"));

    // Back, away to another window, access granted meanwhile, and back to the setup window.
    click(page().actions().back());
    ASSERT_TRUE(runUntil(3000, [&] { return page().step() == Step::accessibility; }));
    window.view().finishTransition();
    elsewhere.show();
    ASSERT_TRUE(activate(elsewhere));
    // This changes only what the scripted source will answer when asked next; nothing tells the
    // model about it. The 300 ms that follow give an unwanted re-read time to show itself before
    // the expectation that none happened.
    input.granted = true;
    runUntil(300, [] { return false; });
    EXPECT_FALSE(model->accessibilityGranted.value()) << "nothing re-read it yet";
    // A real click on the setup window, not a call into the model, so the window's activation is
    // what brings the new answer.
    click(window.view());
    EXPECT_TRUE(runUntil(3000, [&] { return window.isActiveWindow() && model->accessibilityGranted.value(); }))
        << "returning to the window did not re-read input access";
    ASSERT_TRUE(runUntil(3000, [&] { return page().actions().primary().text() == QStringLiteral("Continue"); }));
    access = dynamic_cast<OnboardingPermissionPage*>(&page());
    ASSERT_NE(access, nullptr);
    EXPECT_FALSE(access->inputAccessHelp()->isVisible());
    click(page().actions().primary());
    ASSERT_TRUE(runUntil(3000, [&] { return page().step() == Step::ready; }));
    window.view().finishTransition();
    EXPECT_EQ(page().hero().subtitle().value_or(QString()).toStdString(),
              "Hold Right Ctrl for push-to-talk, or double-tap it for continuous recording.");
    // The count is compared with exactly 1, so a completion reported twice within one pass fails
    // too.
    click(page().actions().primary());
    EXPECT_TRUE(runUntil(3000, [&] { return completions == 1; }));
}

}  // namespace
}  // namespace murmurline
