#pragma once

#include <QCoreApplication>
#include <QImage>
#include <QPainter>

#include <stdexcept>
#include <string>
#include <vector>

#include "Onboarding/OnboardingView.h"
#include "Support/OnboardingFixture.h"

namespace murmurline {

// Every look of every setup page, each reached by walking a real model over the fixture.
struct OnboardingScene {
    const char* name;
    // Before the model is made: what is on disk and what the permissions answer.
    void (*prepare)(OnboardingFixture&);
    // After: the user's steps.
    void (*drive)(OnboardingFixture&, OnboardingViewModel&);
};

namespace onboarding_scenes {

using Step = OnboardingViewModel::Step;
using Status = Permissions::AuthorizationStatus;

inline void nothing(OnboardingFixture&) {}
inline void onDisk(OnboardingFixture& f) { f.bothOnDisk(); }
inline void walkTo(OnboardingFixture& f, OnboardingViewModel& m, Step step) { f.walkTo(m, step); }

}  // namespace onboarding_scenes

inline const std::vector<OnboardingScene>& onboardingScenes() {
    using namespace onboarding_scenes;
    static const std::vector<OnboardingScene> scenes = {
        {"output-raw", nothing, [](OnboardingFixture&, OnboardingViewModel&) {}},
        {"output-cleaner", nothing,
         [](OnboardingFixture& f, OnboardingViewModel& m) {
             m.setPostProcessingEnabled(true);
             f.settle();
         }},
        // The flow shows this look only between the step change and the run's start.
        {"download-idle", nothing,
         [](OnboardingFixture& f, OnboardingViewModel& m) {
             m.next();
             f.h.loop.runUntilIdle();
             m.downloadState.set(OnboardingViewModel::DownloadState::idle());
             m.transcriptionStatus.set(std::string(OnboardingViewModel::waitingToDownload));
             m.postProcessingStatus.set(std::string(OnboardingViewModel::waitingToDownload));
             f.h.loop.runUntilIdle();
         }},
        // A run in progress, with the rows at the fractions its updates would have brought.
        {"download-downloading", nothing,
         [](OnboardingFixture& f, OnboardingViewModel& m) {
             m.next();
             f.h.loop.runUntilIdle();
             m.transcriptionStatus.set(std::string(OnboardingViewModel::downloadingFiles));
             m.transcriptionProgress.set(0.5);
             m.postProcessingProgress.set(0.2);
             f.h.loop.runUntilIdle();
         }},
        // The same run once the hub has listed the files' sizes.
        {"download-sizes", nothing,
         [](OnboardingFixture& f, OnboardingViewModel& m) {
             m.next();
             f.h.loop.runUntilIdle();
             m.transcriptionStatus.set(std::string(OnboardingViewModel::downloadingFiles));
             m.transcriptionProgress.set(0.2);
             m.transcriptionBytes.set(OnboardingViewModel::ByteCounts{120'000'000, 612'000'000});
             m.postProcessingStatus.set(std::string(OnboardingViewModel::downloadingFiles));
             m.postProcessingProgress.set(0.25);
             m.postProcessingBytes.set(OnboardingViewModel::ByteCounts{50'000'000, 200'000'000});
             f.h.loop.runUntilIdle();
         }},
        // Both models failing, the first with a message long enough to wrap.
        {"download-failed-both", nothing,
         [](OnboardingFixture& f, OnboardingViewModel& m) {
             f.engine.failNext(ScriptedSpeechEngine::Operation::download,
                               std::make_exception_ptr(std::runtime_error(
                                   "Could not reach the model server. Check your connection and try again. "
                                   "(Could not resolve host: huggingface.co)")));
             f.h.runtime.scriptLoad({{}, std::make_exception_ptr(std::runtime_error("The disk is full.")), nullptr,
                                     false});
             m.next();
             f.settle();
         }},
        {"download-failed", nothing,
         [](OnboardingFixture& f, OnboardingViewModel& m) {
             f.engine.failNext(ScriptedSpeechEngine::Operation::download,
                               std::make_exception_ptr(std::runtime_error("The disk is full.")));
             f.h.placeModelOnDisk();
             m.next();
             f.settle();
         }},
        {"download-ready", onDisk, [](OnboardingFixture& f, OnboardingViewModel& m) { walkTo(f, m, Step::download); }},
        {"microphone-waiting",
         [](OnboardingFixture& f) {
             f.bothOnDisk();
             f.permissionsSource.status = Status::notDetermined;
         },
         [](OnboardingFixture& f, OnboardingViewModel& m) { walkTo(f, m, Step::microphone); }},
        {"microphone-denied",
         [](OnboardingFixture& f) {
             f.bothOnDisk();
             f.permissionsSource.status = Status::denied;
             f.settings.canOpen = false;
         },
         [](OnboardingFixture& f, OnboardingViewModel& m) {
             walkTo(f, m, Step::microphone);
             m.requestMicrophone();
             f.settle();
         }},
        // Linux reports restricted when the sound server refuses the connection.
        {"microphone-server-refused",
         [](OnboardingFixture& f) {
             f.bothOnDisk();
             f.permissionsSource.status = Status::restricted;
         },
         [](OnboardingFixture& f, OnboardingViewModel& m) {
             walkTo(f, m, Step::microphone);
             m.requestMicrophone();
             f.settle();
         }},
        {"microphone-live", onDisk,
         [](OnboardingFixture& f, OnboardingViewModel& m) {
             walkTo(f, m, Step::microphone);
             f.hear(0.25f);
         }},
        {"accessibility-before", onDisk,
         [](OnboardingFixture& f, OnboardingViewModel& m) { walkTo(f, m, Step::accessibility); }},
        {"accessibility-requested", onDisk,
         [](OnboardingFixture& f, OnboardingViewModel& m) {
             walkTo(f, m, Step::accessibility);
             m.requestAccessibility();
             f.settle();
         }},
        {"accessibility-troubleshooting", onDisk,
         [](OnboardingFixture& f, OnboardingViewModel& m) {
             walkTo(f, m, Step::accessibility);
             m.requestAccessibility();
             f.settle();
             m.requestAccessibility();
             f.settle();
         }},
        {"accessibility-granted", onDisk,
         [](OnboardingFixture& f, OnboardingViewModel& m) {
             walkTo(f, m, Step::accessibility);
             f.input.granted = true;
             m.requestAccessibility();
             f.settle();
         }},
        // A keyboard that reports Fn, on a desktop where the commands still have to run.
        {"accessibility-fn-keyboard",
         [](OnboardingFixture& f) {
             f.bothOnDisk();
             f.input.key = "Fn";
             f.input.commands = "sudo tee /etc/udev/rules.d/70-vocalith.rules >/dev/null <<'EOF'\n"
                                "SUBSYSTEM==\"input\", KERNEL==\"event*\", ENV{ID_INPUT_KEYBOARD}==\"1\", "
                                "TAG+=\"uaccess\"\n"
                                "KERNEL==\"uinput\", SUBSYSTEM==\"misc\", TAG+=\"uaccess\", "
                                "OPTIONS+=\"static_node=uinput\"\n"
                                "EOF\n"
                                "sudo modprobe uinput\n"
                                "sudo udevadm control --reload && sudo udevadm trigger\n";
         },
         [](OnboardingFixture& f, OnboardingViewModel& m) { walkTo(f, m, Step::accessibility); }},
        // Input access could not be had: setup goes on into clipboard-only dictation.
        {"ready-clipboard-only", onDisk,
         [](OnboardingFixture& f, OnboardingViewModel& m) {
             walkTo(f, m, Step::accessibility);
             m.continueWithoutInputAccess();
             f.settle();
         }},
        {"ready",
         [](OnboardingFixture& f) {
             f.bothOnDisk();
             f.input.granted = true;
         },
         [](OnboardingFixture& f, OnboardingViewModel& m) { walkTo(f, m, Step::ready); }},
    };
    return scenes;
}

// A scene's fixture, model and view, ready to be looked at.
struct OnboardingStage {
    explicit OnboardingStage(const OnboardingScene& scene) {
        scene.prepare(fixture);
        model = fixture.make();
        view = std::make_unique<OnboardingView>(model, fixture.permissions, fixture.h.loop);
        view->show();
        scene.drive(fixture, *model);
        // Only the main loop: a download run in progress stays in progress.
        fixture.h.loop.runUntilIdle();
        view->finishTransition();
        // The layouts a real event loop would settle before the next paint.
        // A layout settled asks its parent's in turn: a few rounds reach the page.
        for (int round = 0; round < 4; ++round) QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    }
    ~OnboardingStage() { view.reset(); }

    QImage render(double scale) {
        QImage image(QSize(OnboardingView::width, OnboardingView::height) * scale, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(scale);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        view->render(&painter);
        return image;
    }

    OnboardingFixture fixture;
    std::shared_ptr<OnboardingViewModel> model;
    std::unique_ptr<OnboardingView> view;
};

}  // namespace murmurline
