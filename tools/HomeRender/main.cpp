// Renders the home window in one state to a PNG file, at a chosen scale and in the light or
// dark palette, over the real model, readiness tracker and update controller:
//   murmurline-render-home STATE OUTPUT.png [--scale N] [--dark] [--trayless]
// STATE: preparing, ready, failed, update-available, checking, installing, not-configured.
#include "App/Shell/HomeView.h"
#include "App/Shell/HomeWindow.h"
#include "App/Shell/StatusMenu.h"

#include "Support/DesktopPalettes.h"
#include "Support/InMemoryDefaultsStore.h"
#include "Support/OffscreenApplication.h"
#include "Support/PostProcessorHarness.h"
#include "Support/ScriptedUpdateDriver.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

using namespace murmurline;

namespace {

class SilentNotices final : public UpdateNotices {
public:
    void activateApplication() override {}
    std::vector<Window> windows() const override { return {}; }
    void bringToFront(std::uint64_t) override {}
    void showNotice(const Notice&) override {}
};

int usage() {
    std::fprintf(stderr,
                 "usage: murmurline-render-home STATE OUTPUT.png [--scale N] [--dark] [--trayless]\n"
                 "STATE: preparing ready failed update-available checking installing not-configured\n");
    return 2;
}

}  // namespace

namespace {

int renderHome(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string state = argv[1];
    const char* output = argv[2];
    double scale = 1.0;
    bool dark = false;
    bool trayless = false;
    for (int i = 3; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--scale") && i + 1 < argc)
            scale = std::atof(argv[++i]);
        else if (!std::strcmp(argv[i], "--dark"))
            dark = true;
        else if (!std::strcmp(argv[i], "--trayless"))
            trayless = true;
        else
            return usage();
    }
    const std::set<std::string> states{"preparing", "ready",      "failed",        "update-available",
                                       "checking",  "installing", "not-configured"};
    if (!states.count(state) || !(scale > 0 && scale <= 8)) return usage();

    offscreenApplication();
    if (dark) QApplication::setPalette(testing::darkDesktopPalette());

    PostProcessorHarness h;
    ManualExecutor background;
    InMemoryDefaultsStore defaults;
    AppPreferences preferences(defaults);
    UsageStatistics statistics(defaults);
    statistics.record("one two three four five six seven eight nine ten", 4000.0);
    defaults.setValue(AppPreferences::postProcessingEnabledKey,
                      state == "preparing" || state == "ready" || state == "failed");
    if (state == "failed")
        h.runtime.scriptLoad({{}, std::make_exception_ptr(std::runtime_error("damaged")), nullptr, false});
    auto readiness = PostProcessingReadiness::create(*h.processor, PostProcessingModel::qwen3_0_6b, h.loop,
                                                     background);
    ScriptedUpdateDriver driver;
    SilentNotices notices;
    const bool configured = state != "not-configured";
    auto updater = AppUpdater::create({driver, notices, h.clock, h.loop,
                                       [] { return std::chrono::system_clock::now(); },
                                       [configured] {
                                           BundleInfo bundle = BundleInfo::main();
                                           bundle.updateFeedUrl = "https://updates.example.org/releases.xml";
                                           bundle.updatePublicKey = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";
                                           if (!configured) bundle.updateFeedUrl.reset();
                                           return bundle;
                                       }});
    auto model = HomeViewModel::create(preferences, readiness, h.loop);

    std::optional<HomeWindow::TraylessActions> actions;
    if (trayless)
        actions = HomeWindow::TraylessActions{[] {
                                                  StatusMenu::Inputs inputs;
                                                  inputs.versionDescription = AppUpdater::versionDescription();
                                                  inputs.updateMenuTitle = "Check for Updates…";
                                                  return StatusMenu::rows(inputs);
                                              },
                                              nullptr};
    HomeWindow window(model, statistics, updater, h.loop, actions);
    window.show();

    const SoftwareUpdateDriver::Item item{"150", "1.5", std::nullopt, "https://example.org/a.tar.gz", 1, "sig"};
    const auto settle = [&] {
        while (h.loop.runUntilIdle() + h.loads.runUntilIdle() + background.runUntilIdle() > 0) {}
    };
    if (state == "preparing") {
        h.loop.runUntilIdle();
        readiness->stateObservable().set(PostProcessingReadiness::State::preparing(0.62));
    } else {
        settle();
    }
    if (state == "update-available") driver.delegate->didFindValidUpdate(item);
    if (state == "checking") updater->checkForUpdates(nullptr);
    if (state == "installing") driver.delegate->willInstallUpdate(item);
    h.loop.runUntilIdle();
    // The strip and the totals change with a transition; the picture shows where they end.
    QElapsedTimer transitions;
    transitions.start();
    while (transitions.elapsed() < 2 * HomeView::countingMilliseconds)
        QApplication::processEvents(QEventLoop::AllEvents, 20);

    QImage image(window.size() * scale, QImage::Format_ARGB32);
    image.setDevicePixelRatio(scale);
    image.fill(Qt::transparent);
    window.render(&image);
    if (!image.save(QString::fromLocal8Bit(output))) {
        std::fprintf(stderr, "could not write %s\n", output);
        return 1;
    }
    std::printf("%s: %dx%d\n", output, image.width(), image.height());
    window.close();
    model.reset();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int status = renderHome(argc, argv);
    // The window and the models are gone; the application goes before Qt's own statics.
    endOffscreenApplication();
    return status;
}
