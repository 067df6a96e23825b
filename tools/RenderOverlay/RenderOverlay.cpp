// Renders the dictation overlay offscreen to PNG: any phase, reached from any other, at any
// millisecond of the transition, at any scale; or a contact sheet of the appearance and
// collapse timelines; or one picture per phase into a folder.
//
//   murmurline-render-overlay --to ptt [--from idle] [--ms 178] [--scale 4] [--level 0.5]
//                             [--warming] [--reduce-motion] [--backdrop] --out pill.png
//   murmurline-render-overlay --sheet --scale 2 --out sheet.png
//   murmurline-render-overlay --all folder [--scale 4]
#include "Background/DictationPillView.h"
#include "Concurrency/ManualClock.h"
#include "Concurrency/ManualExecutor.h"
#include "Support/OffscreenApplication.h"

#include <QDir>
#include <QImage>
#include <QPainter>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

using namespace murmurline;
using Phase = DictationController::Phase;
using Mode = DictationController::RecordingMode;

namespace {

const std::vector<std::pair<std::string, Phase>> phases = {
    {"idle", Phase::idle()},
    {"pending", Phase::recording(Mode::gesturePending)},
    {"ptt", Phase::recording(Mode::pushToTalk)},
    {"handsfree", Phase::recording(Mode::continuous)},
    {"processing-ptt", Phase::processing(Mode::pushToTalk)},
    {"processing-handsfree", Phase::processing(Mode::continuous)},
    {"success", Phase::success(TextInsertionResult::pasted)},
    {"failure", Phase::failure("No speech was recognized.")},
};

std::optional<Phase> phaseNamed(const std::string& name) {
    for (const auto& [n, p] : phases)
        if (n == name) return p;
    return std::nullopt;
}

struct Scene {
    Phase from = Phase::idle();
    Phase to = Phase::idle();
    int ms = 1000;
    double level = 0.45;
    bool live = true;
    bool reduceMotion = false;
};

// One dictation overlay on a hand-driven clock and loop, moved to `scene.ms` after the change.
QImage render(const Scene& scene, double scale, bool backdrop) {
    ManualExecutor loop;
    ManualClock clock;
    Observable<Phase> phase(scene.from);
    Observable<double> level(scene.level);
    Observable<bool> live(scene.live);
    DictationPillView view({phase, level, live, {}, {}}, clock, loop);
    view.setReduceMotion(scene.reduceMotion);
    phase.set(scene.to);
    loop.runUntilIdle();
    const Timestamp target = clock.now() + std::chrono::milliseconds(scene.ms);
    while (auto due = clock.nextDue()) {
        if (*due > target) break;
        clock.advanceTo(*due);
        loop.runUntilIdle();
    }
    clock.advanceTo(target);
    loop.runUntilIdle();

    const QSize size = DictationPillView::windowSize;
    QImage image(size * scale, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(scale);
    image.fill(backdrop ? QColor(96, 110, 130) : QColor(Qt::transparent));
    QPainter painter(&image);
    view.paintPill(painter);
    return image;
}

int usage() {
    std::fprintf(stderr,
                 "usage: murmurline-render-overlay --to PHASE [--from PHASE] [--ms N] [--scale S] "
                 "[--level L] [--warming] [--reduce-motion] [--backdrop] --out FILE\n"
                 "       murmurline-render-overlay --sheet [--scale S] --out FILE\n"
                 "       murmurline-render-overlay --all FOLDER [--scale S]\n"
                 "phases: idle pending ptt handsfree processing-ptt processing-handsfree success failure\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    offscreenApplication();
    Scene scene;
    double scale = 4;
    bool backdrop = false, sheet = false;
    std::string out, all;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (arg == "--to" || arg == "--from") {
            const auto p = phaseNamed(next());
            if (!p) return usage();
            (arg == "--to" ? scene.to : scene.from) = *p;
        } else if (arg == "--ms")
            scene.ms = std::atoi(next().c_str());
        else if (arg == "--scale")
            scale = std::atof(next().c_str());
        else if (arg == "--level")
            scene.level = std::atof(next().c_str());
        else if (arg == "--warming")
            scene.live = false;
        else if (arg == "--reduce-motion")
            scene.reduceMotion = true;
        else if (arg == "--backdrop")
            backdrop = true;
        else if (arg == "--sheet")
            sheet = true;
        else if (arg == "--all")
            all = next();
        else if (arg == "--out")
            out = next();
        else
            return usage();
    }
    if (scale <= 0) return usage();

    if (!all.empty()) {
        QDir().mkpath(QString::fromStdString(all));
        for (const auto& [name, p] : phases) {
            Scene at{p, p, 0, 0.45, true, false};
            const QString file = QString::fromStdString(all + "/overlay-" + name + ".png");
            if (!render(at, scale, true).save(file)) return 1;
            std::printf("%s\n", file.toUtf8().constData());
        }
        return 0;
    }
    if (out.empty()) return usage();
    if (!sheet) return render(scene, scale, backdrop).save(QString::fromStdString(out)) ? 0 : 1;

    // Rows: three appearances and two collapses; columns: instants of their timelines.
    const std::vector<std::pair<Phase, Phase>> rows = {
        {Phase::recording(Mode::gesturePending), Phase::recording(Mode::pushToTalk)},
        {Phase::idle(), Phase::recording(Mode::continuous)},
        {Phase::recording(Mode::pushToTalk), Phase::processing(Mode::pushToTalk)},
        {Phase::processing(Mode::pushToTalk), Phase::success(TextInsertionResult::pasted)},
        {Phase::failure("No speech was recognized."), Phase::idle()},
    };
    const int instants[] = {0, 20, 52, 68, 100, 140, 178, 240, 300, 382, 520, 800};
    const QSize cell = DictationPillView::windowSize * scale;
    QImage sheetImage(cell.width() * static_cast<int>(std::size(instants)),
                      cell.height() * static_cast<int>(rows.size()), QImage::Format_ARGB32_Premultiplied);
    sheetImage.fill(QColor(96, 110, 130));
    QPainter painter(&sheetImage);
    for (std::size_t r = 0; r < rows.size(); ++r)
        for (std::size_t c = 0; c < std::size(instants); ++c) {
            const Scene at{rows[r].first, rows[r].second, instants[c], 0.45, true, false};
            painter.drawImage(QPoint(static_cast<int>(c) * cell.width(), static_cast<int>(r) * cell.height()),
                              render(at, scale, c % 2 == 0));
        }
    std::printf("columns (ms): ");
    for (int ms : instants) std::printf("%d ", ms);
    std::printf("\nrows: pending->ptt, idle->handsfree, ptt->processing, processing->success, failure->idle\n");
    return sheetImage.save(QString::fromStdString(out)) ? 0 : 1;
}
