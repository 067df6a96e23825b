#include "Background/PillWindowController.h"

#include "Background/DictationPillView.h"
#include "Background/OverlayPanel.h"

#include <QGuiApplication>
#include <QObject>
#include <QScreen>

#include <cmath>

namespace murmurline {

PillWindowController::PillWindowController(Observable<Phase>& phase, Observable<double>& audioLevel,
                                           Observable<bool>& isMicrophoneLive, std::function<void()> accept,
                                           std::function<void()> reject, Executor& mainLoop, Clock& clock,
                                           OverlayWindowSystem& windowSystem)
    : mainLoop_(mainLoop),
      panel_(std::make_unique<OverlayPanel>(windowSystem)),
      self_(std::make_shared<PillWindowController*>(this)) {
    panel_->setContent(new DictationPillView(
        {phase, audioLevel, isMicrophoneLive, std::move(accept), std::move(reject)}, clock, mainLoop));
    phaseSubscription_ = phase.subscribeQueued(mainLoop_, [weak = std::weak_ptr(self_)](const Phase& delivered) {
        if (auto self = weak.lock()) {
            (*self)->currentPhase_ = delivered;
            (*self)->apply(delivered);
        }
    });
    observeScreens();
}

PillWindowController::~PillWindowController() = default;

DictationPillView& PillWindowController::view() { return *panel_->content(); }

bool PillWindowController::acceptsMouse(const Phase& phase) {
    return phase.kind == Phase::Kind::recording && phase.mode == DictationController::RecordingMode::continuous;
}

QPoint PillWindowController::panelOrigin(const QRect& screen, QSize panel) {
    const double height = screen.height();
    const double x = screen.x() + screen.width() - panel.width();
    const double y = screen.y() + height / 3 - height / 10 - panel.height() / 2.0;
    return {static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y))};
}

void PillWindowController::show() {
    isEnabled_ = true;
    positionPanel();
    apply(currentPhase_);
}

void PillWindowController::hide() {
    isEnabled_ = false;
    panel_->orderOut();
}

void PillWindowController::close() {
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
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen && !QGuiApplication::screens().isEmpty()) screen = QGuiApplication::screens().first();
    if (!screen) return;
    panel_->move(panelOrigin(screen->geometry(), panel_->size()));
}

void PillWindowController::observeScreens() {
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
    QObject::connect(app, &QGuiApplication::screenAdded, screenObserver_.get(), [watch, reposition](QScreen* screen) {
        watch(screen);
        reposition();
    });
    QObject::connect(app, &QGuiApplication::screenRemoved, screenObserver_.get(), reposition);
    QObject::connect(app, &QGuiApplication::primaryScreenChanged, screenObserver_.get(), reposition);
}

}  // namespace murmurline
