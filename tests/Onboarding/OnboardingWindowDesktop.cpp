// The setup window on a real desktop: Xvfb under a window manager, the PulseAudio server
// with a virtual microphone that flite speaks into. The microphone page must show the level
// moving while the voice plays.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>

#include <algorithm>
#include <set>

#include "Concurrency/SteadyClock.h"
#include "Onboarding/OnboardingPermissionPage.h"
#include "Onboarding/OnboardingWindow.h"
#include "Platform/Linux/PulseAudioConnection.h"
#include "Platform/Linux/PulseAudioDeviceList.h"
#include "Platform/Linux/PulseAudioInputLevelTap.h"
#include "Platform/Linux/PulseAudioPermissions.h"
#include "Platform/Linux/QtMainExecutor.h"
#include "Support/InMemoryDefaultsStore.h"
#include "Support/OnboardingFixture.h"
#include "Support/PulseAudioTestServer.h"
#include "Support/TemporaryFolder.h"

namespace murmurline {
namespace {

using Step = OnboardingViewModel::Step;

TEST(OnboardingWindowDesktop, TheMicrophonePageShowsTheLevelMovingWhileAVoiceSpeaks) {
    ASSERT_FALSE(qgetenv("DISPLAY").isEmpty()) << "the test services' X server is not running";
    ASSERT_TRUE(PulseAudioTestServer::ensureRunning()) << PulseAudioTestServer::problem();
    qputenv("QT_QPA_PLATFORM", "xcb");
    qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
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
    auto model = OnboardingViewModel::create(
        {scripted.preferences, scripted.runner, *scripted.h.processor, scripted.readiness, permissions, levelTap,
         devices, mainLoop, clock, [&] { return ParakeetEngine::isModelDownloaded(scripted.engine); },
         [&] { return TranscriptPostProcessor::isModelDownloaded(OnboardingFixture::qwen, scripted.h.cacheRoot); },
         [] {}, [] {}},
        [] {});
    OnboardingWindow window(model, permissions, mainLoop);
    window.show();

    // Runs the Qt loop and the scripted services' loops until `done` or the time is up.
    auto runUntil = [&](int milliseconds, const std::function<bool()>& done) {
        QElapsedTimer elapsed;
        elapsed.start();
        while (elapsed.elapsed() < milliseconds && !done()) {
            QApplication::processEvents(QEventLoop::AllEvents, 10);
            scripted.settle();
        }
        return done();
    };
    for (int guard = 0; guard < 4 && model->step.value() != Step::microphone; ++guard) {
        model->next();
        runUntil(5000, [&] { return model->step.value() == Step::microphone ||
                                    model->downloadState->kind == OnboardingViewModel::DownloadState::Kind::ready; });
    }
    ASSERT_EQ(model->step.value(), Step::microphone);
    ASSERT_TRUE(runUntil(5000, [&] {
        return model->microphoneGranted.value() && model->isMicrophoneTestRunning() &&
               window.view().page().step() == Step::microphone;
    }))
        << "the microphone test did not start";
    auto& page = dynamic_cast<OnboardingPermissionPage&>(window.view().page());
    window.view().finishTransition();

    auto player = microphone.startPlaying(phrase.file);
    std::set<int> shownLevels;
    double loudest = 0;
    QImage loudestPicture;
    runUntil(static_cast<int>(phrase.duration * 1000) + 500, [&] {
        const double shown = page.microphonePanel()->level();
        shownLevels.insert(static_cast<int>(shown * 100));
        if (shown > loudest) {
            loudest = shown;
            loudestPicture = window.grab().toImage();
        }
        return false;
    });
    player.reset();
    QDir().mkpath(QStringLiteral(MURMURLINE_BINARY_DIR "/pictures"));
    if (!loudestPicture.isNull())
        loudestPicture.save(QStringLiteral(MURMURLINE_BINARY_DIR "/pictures/setup-microphone-desktop.png"));

    EXPECT_EQ(page.microphonePanel()->status().toStdString(), "Live");
    EXPECT_EQ(page.actions().primary().text().toStdString(), "Continue");
    EXPECT_GT(loudest, 0.1) << "the spoken phrase never showed as a level";
    EXPECT_GE(shownLevels.size(), 5u) << "the level did not move";
}

}  // namespace
}  // namespace murmurline
