// What the overlay costs: one painted frame of the pill at 2× per phase (offscreen), and the
// CPU time the process spends over 10 s of push-to-talk recording with the level changing
// every 36 ms, and over 10 s idle. Prints median and spread.
#include "Background/DictationPillView.h"
#include "Concurrency/ManualClock.h"
#include "Concurrency/ManualExecutor.h"
#include "Concurrency/SteadyClock.h"
#include "Support/OffscreenApplication.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>
#include <vector>

using namespace murmurline;
using Phase = DictationController::Phase;
using Mode = DictationController::RecordingMode;

namespace {

// The Qt main loop as the system's main executor.
struct QtMainLoop final : Executor {
    std::thread::id thread = std::this_thread::get_id();
    void post(Job job) override { QMetaObject::invokeMethod(qApp, std::move(job), Qt::QueuedConnection); }
    bool runsInCurrentThread() const override { return std::this_thread::get_id() == thread; }
};

double processSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9;
}

void report(const char* name, std::vector<double> samples, const char* unit) {
    std::sort(samples.begin(), samples.end());
    const double median = samples[samples.size() / 2];
    std::printf("%-34s median %8.3f %s  (p10 %.3f, p90 %.3f, n %zu)\n", name, median, unit,
                samples[samples.size() / 10], samples[samples.size() * 9 / 10], samples.size());
}

void paintFrames() {
    const std::pair<const char*, Phase> phases[] = {
        {"idle", Phase::idle()},
        {"push-to-talk recording", Phase::recording(Mode::pushToTalk)},
        {"hands-free recording", Phase::recording(Mode::continuous)},
        {"processing", Phase::processing(Mode::pushToTalk)},
        {"failure", Phase::failure("No speech")},
    };
    for (const auto& [name, phase] : phases) {
        ManualExecutor loop;
        ManualClock clock;
        Observable<Phase> observedPhase(phase);
        Observable<double> level(0.4);
        Observable<bool> live(true);
        DictationPillView view({observedPhase, level, live, {}, {}}, clock, loop);
        QImage image(DictationPillView::windowSize * 2, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(2);
        std::vector<double> samples;
        for (int round = 0; round < 41; ++round) {
            QElapsedTimer timer;
            timer.start();
            constexpr int frames = 50;
            for (int i = 0; i < frames; ++i) {
                clock.advance(std::chrono::milliseconds(16));
                image.fill(Qt::transparent);
                QPainter painter(&image);
                view.paintPill(painter);
            }
            samples.push_back(timer.nsecsElapsed() / 1e6 / frames);
        }
        report((std::string("paint at 2x, ") + name).c_str(), samples, "ms");
    }
}

// The share of one core used over `seconds` of the real main loop, in per cent.
double cpuShare(QApplication& app, double seconds) {
    const double cpuBefore = processSeconds();
    QElapsedTimer wall;
    wall.start();
    QTimer::singleShot(static_cast<int>(seconds * 1000), &app, [&] { app.quit(); });
    app.exec();
    return 100 * (processSeconds() - cpuBefore) / (wall.nsecsElapsed() / 1e9);
}

}  // namespace

int main() {
    QApplication& app = offscreenApplication();
    paintFrames();

    QtMainLoop mainLoop;
    SteadyClock clock;
    Observable<Phase> phase(Phase::idle());
    Observable<double> level(0.0);
    Observable<bool> live(true);
    auto view = std::make_unique<DictationPillView>(DictationPillView::Inputs{phase, level, live, {}, {}}, clock,
                                                    mainLoop);
    view->show();

    phase.set(Phase::recording(Mode::pushToTalk));
    QTimer levels;
    int step = 0;
    QObject::connect(&levels, &QTimer::timeout, [&] { level.set(0.1 + 0.5 * ((step++ * 7) % 10) / 10.0); });
    levels.start(36);
    std::vector<double> recording;
    for (int i = 0; i < 5; ++i) recording.push_back(cpuShare(app, 2.0));
    report("CPU, push-to-talk recording", recording, "% of a core");
    levels.stop();

    phase.set(Phase::idle());
    cpuShare(app, 1.0);  // the collapse and the settle step
    std::vector<double> idle;
    for (int i = 0; i < 5; ++i) idle.push_back(cpuShare(app, 2.0));
    report("CPU, idle (shown)", idle, "% of a core");
    std::printf("frame timer running while idle: %s\n", view->isAnimating() ? "yes" : "no");
    view->hide();
    std::vector<double> hidden;
    for (int i = 0; i < 5; ++i) hidden.push_back(cpuShare(app, 2.0));
    report("CPU, idle and hidden", hidden, "% of a core");
    std::printf("frame timer running while hidden: %s\n", view->isAnimating() ? "yes" : "no");
    return 0;
}
