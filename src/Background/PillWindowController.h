#pragma once

#include "Background/DictationController.h"
#include "Concurrency/Clock.h"
#include "Concurrency/Executor.h"
#include "Concurrency/Observable.h"
#include "Concurrency/SequenceChecker.h"
#include "Concurrency/Subscription.h"
#include "Platform/OverlayWindowSystem.h"

#include <QPoint>
#include <QRect>
#include <QSize>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QObject;

namespace murmurline {

class DictationPillView;
class OverlayPanel;

// Owns the overlay panel at the right edge of the screen the user works on: follows the
// dictation phase to decide whether the panel takes clicks, keeps it in front while enabled,
// and moves it into place at every phase change and when the screens change, so that it
// follows the user from one screen to another between dictations. It never sizes or animates
// anything itself.
//
// Main thread only; one per process. Phase changes reach it queued on `mainLoop`, a turn after
// they happen, as screen changes do.
class PillWindowController {
public:
    using Phase = DictationController::Phase;

    PillWindowController(Observable<Phase>& phase, Observable<double>& audioLevel,
                         Observable<bool>& isMicrophoneLive, std::function<void()> accept,
                         std::function<void()> reject, Executor& mainLoop, Clock& clock,
                         OverlayWindowSystem& windowSystem);
    ~PillWindowController();
    PillWindowController(const PillWindowController&) = delete;
    PillWindowController& operator=(const PillWindowController&) = delete;

    // Enables the overlay: positioned and in front at once, and at every phase change.
    void show();
    // Disables it: ordered out until the next show().
    void hide();
    // hide(), then the panel is closed; the controller keeps it.
    void close();

    bool isEnabled() const { return isEnabled_; }
    const Phase& currentPhase() const { return currentPhase_; }
    OverlayPanel& panel() { return *panel_; }
    DictationPillView& view();

    // Only hands-free recording has buttons to click; every other phase lets clicks through.
    static bool acceptsMouse(const Phase& phase);
    // The panel's top-left corner for a screen's full geometry: its right edge on the screen's,
    // its middle 7/30 of the screen's height below its top.
    static QPoint panelOrigin(const QRect& screen, QSize panel);
    // The screen the user works on, among `screens` (full geometries): the one that holds most
    // of the focused window, else the one under the pointer, else `primary`; absent without
    // screens.
    static std::optional<QRect> workingScreen(const std::vector<QRect>& screens, std::optional<QRect> focusedWindow,
                                              std::optional<QPoint> pointer, std::optional<QRect> primary);

private:
    void apply(const Phase& phase);
    void positionPanel();
    void observeScreens();

    Executor& mainLoop_;
    OverlayWindowSystem& windowSystem_;
    std::unique_ptr<OverlayPanel> panel_;
    std::shared_ptr<PillWindowController*> self_;  // what the queued handlers hold, weakly
    Subscription phaseSubscription_;
    std::unique_ptr<QObject> screenObserver_;
    bool isEnabled_ = false;
    Phase currentPhase_ = Phase::idle();
    MURMURLINE_SEQUENCE_CHECKER(sequence_);
};

}  // namespace murmurline
