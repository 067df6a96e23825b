/*
 * Moves the overlay panel into place and orders it in or out. Phase changes and screen changes
 * both end in positionPanel(), which asks the system for the screens, the focused window and the
 * pointer, then leaves the decisions to two static functions without state: workingScreen() picks
 * the screen and panelOrigin() the corner. Phase changes also go through apply(), which reads
 * isEnabled_. Queued jobs hold self_ weakly, since they can run after the controller is gone.
 */
#include "Background/PillWindowController.h"

#include "Background/DictationPillView.h"
#include "Background/OverlayPanel.h"

#include <QCursor>
#include <QGuiApplication>
#include <QObject>
#include <QScreen>

#include <algorithm>
#include <cmath>

namespace murmurline {

PillWindowController::PillWindowController(Observable<Phase>& phase, Observable<double>& audioLevel,
                                           Observable<bool>& isMicrophoneLive, std::function<void()> accept,
                                           std::function<void()> reject, Executor& mainLoop, Clock& clock,
                                           OverlayWindowSystem& windowSystem)
    : mainLoop_(mainLoop),
      windowSystem_(windowSystem),
      panel_(std::make_unique<OverlayPanel>(windowSystem)),
      self_(std::make_shared<PillWindowController*>(this)) {
    panel_->setContent(new DictationPillView(
        {phase, audioLevel, isMicrophoneLive, std::move(accept), std::move(reject)}, clock, mainLoop));
    // The phase is stored even while the overlay is disabled, so that a later show() applies the
    // latest one delivered.
    phaseSubscription_ = phase.subscribeQueued(mainLoop_, [weak = std::weak_ptr(self_)](const Phase& delivered) {
        if (auto self = weak.lock()) {
            (*self)->currentPhase_ = delivered;
            (*self)->apply(delivered);
        }
    });
    observeScreens();
}

// Defined here, where OverlayPanel and QObject are complete types: the header only declares them,
// and unique_ptr needs the full type to delete.
PillWindowController::~PillWindowController() = default;

DictationPillView& PillWindowController::view() { return *panel_->content(); }

bool PillWindowController::acceptsMouse(const Phase& phase) {
    return phase.kind == Phase::Kind::recording && phase.mode == DictationController::RecordingMode::continuous;
}

// Adds the width to x because QRect::right() is one pixel less. A 100 by 60 panel on a 1920 by
// 1080 screen at the origin gets x 1820 and y 360 - 108 - 30 = 222, which puts its middle at 252.
QPoint PillWindowController::panelOrigin(const QRect& screen, QSize panel) {
    const double height = screen.height();
    const double x = screen.x() + screen.width() - panel.width();
    const double y = screen.y() + height / 3 - height / 10 - panel.height() / 2.0;
    return {static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y))};
}

std::optional<QRect> PillWindowController::workingScreen(const std::vector<QRect>& screens,
                                                        std::optional<QRect> focusedWindow,
                                                        std::optional<QPoint> pointer, std::optional<QRect> primary) {
    if (screens.empty()) return std::nullopt;
    if (focusedWindow) {
        std::optional<QRect> best;
        // With a strict comparison from 0, a window that overlaps no screen picks none and the
        // pointer decides next; equal shares keep the earlier screen.
        long long bestArea = 0;
        for (const QRect& screen : screens) {
            const QRect shared = screen.intersected(*focusedWindow);
            const long long area = shared.isEmpty() ? 0 : static_cast<long long>(shared.width()) * shared.height();
            if (area > bestArea) {
                best = screen;
                bestArea = area;
            }
        }
        if (best) return best;
    }
    if (pointer)
        for (const QRect& screen : screens)
            if (screen.contains(*pointer)) return screen;
    // A primary geometry that is not in the list is passed over for the first screen.
    if (primary && std::find(screens.begin(), screens.end(), *primary) != screens.end()) return primary;
    return screens.front();
}

void PillWindowController::show() {
    MURMURLINE_CHECK_SEQUENCE(sequence_);
    isEnabled_ = true;
    positionPanel();
    apply(currentPhase_);
}

void PillWindowController::hide() {
    MURMURLINE_CHECK_SEQUENCE(sequence_);
    isEnabled_ = false;
    panel_->orderOut();
}

void PillWindowController::close() {
    MURMURLINE_CHECK_SEQUENCE(sequence_);
    // Clears isEnabled_ first, so that a phase change delivered later orders the closed panel out
    // instead of bringing it back to the front.
    hide();
    panel_->close();
}

void PillWindowController::apply(const Phase& phase) {
    panel_->setIgnoresMouseEvents(!acceptsMouse(phase));
    if (isEnabled_) {
        positionPanel();
        panel_->orderFront();
    } else {
        panel_->orderOut();
    }
}

void PillWindowController::positionPanel() {
    std::vector<QRect> screens;
    for (const QScreen* screen : QGuiApplication::screens()) screens.push_back(screen->geometry());
    std::optional<QRect> focused;
    if (const auto frame = windowSystem_.focusedWindowFrame()) focused = QRect(frame->x, frame->y, frame->width, frame->height);
    std::optional<QRect> primary;
    if (const QScreen* screen = QGuiApplication::primaryScreen()) primary = screen->geometry();
    const auto screen = workingScreen(screens, focused, QCursor::pos(), primary);
    if (!screen) return;
    panel_->move(panelOrigin(*screen, panel_->size()));
}

void PillWindowController::observeScreens() {
    // The context object of the connections below: Qt drops them when it is destroyed, so the
    // handlers' captured `this` is not used after the controller is gone.
    screenObserver_ = std::make_unique<QObject>();
    auto* app = qGuiApp;
    if (!app) return;
    const auto reposition = [this, weak = std::weak_ptr(self_)] {
        mainLoop_.post([weak] {
            if (auto self = weak.lock()) (*self)->positionPanel();
        });
    };
    const auto watch = [observer = screenObserver_.get(), reposition](QScreen* screen) {
        QObject::connect(screen, &QScreen::geometryChanged, observer, reposition);
    };
    for (QScreen* screen : QGuiApplication::screens()) watch(screen);
    // Each screen has its own geometryChanged signal, so one that is added later needs its own
    // connection.
    QObject::connect(app, &QGuiApplication::screenAdded, screenObserver_.get(), [watch, reposition](QScreen* screen) {
        watch(screen);
        reposition();
    });
    QObject::connect(app, &QGuiApplication::screenRemoved, screenObserver_.get(), reposition);
    QObject::connect(app, &QGuiApplication::primaryScreenChanged, screenObserver_.get(), reposition);
}

}  // namespace murmurline
