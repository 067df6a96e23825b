#pragma once

#include "Background/Animation.h"
#include "Background/DictationController.h"
#include "Background/PillLayout.h"
#include "Background/PillTimeline.h"
#include "Concurrency/Clock.h"
#include "Concurrency/Executor.h"
#include "Concurrency/Observable.h"
#include "Concurrency/Subscription.h"

#include <QPainterPath>
#include <QRegion>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <vector>

namespace murmurline {

// The overlay's content: a black tab against the right edge that grows, for the phase of the
// dictation, into a level waveform (push-to-talk), accept and discard buttons above a waveform
// (hands-free), a scanning bar indicator (processing) or a warning glyph (failure), and
// shrinks to a 5 pt sliver otherwise.
//
// Main thread only. Phase changes arrive coalesced per turn of `mainLoop`; the level and the
// microphone flag repaint at once. Every value is computed from `clock` when painted; a
// frame timer runs at the display's rate only while something moves.
class DictationPillView : public QWidget {
public:
    using Phase = DictationController::Phase;

    static constexpr QSize windowSize{static_cast<int>(PillLayout::windowWidth),
                                      static_cast<int>(PillLayout::windowHeight)};
    static constexpr double contentScaleFloor = 0.88;
    static constexpr int buttonDiameter = 24;

    struct Inputs {
        Observable<Phase>& phase;
        Observable<double>& audioLevel;
        Observable<bool>& isMicrophoneLive;
        std::function<void()> accept;  // starts the acceptance; it completes later
        std::function<void()> reject;
    };

    DictationPillView(Inputs inputs, Clock& clock, Executor& mainLoop, QWidget* parent = nullptr);
    ~DictationPillView() override;

    // Qt 6.4 exposes no desktop setting for reduced motion, so motion stays on unless set here.
    void setReduceMotion(bool reduce);
    bool reduceMotion() const { return reduceMotion_; }

    // Paints the whole view as it is at the clock's current instant, into a painter of the
    // view's size (any device pixel ratio).
    void paintPill(QPainter& painter) const;
    // The tab's outline at the current instant, in view coordinates.
    QPainterPath tabPath() const;
    // True while a frame timer runs: something moves, or the content animates by itself.
    bool isAnimating() const { return frameTimer_.isActive(); }
    bool needsFrames() const;
    const PillTimeline& timeline() const { return timeline_; }
    // Where the hands-free buttons are, for clicks and for tests.
    QRectF acceptButtonRect() const;
    QRectF discardButtonRect() const;

    // Called after each frame and each change, for a window that shapes itself to the tab.
    std::function<void()> onFrame;

    // What a screen reader finds inside the tab: the hands-free buttons while they take
    // clicks, the warning glyph while a failure is shown.
    enum class Element { acceptButton, discardButton, failureGlyph };
    static constexpr const char* acceptLabel = "Accept transcription";
    static constexpr const char* discardLabel = "Discard recording";
    static constexpr const char* failureLabel = "Dictation failed";
    std::vector<Element> accessibleElements() const;
    QRectF elementRect(Element element) const;
    // The message of the failure on display; empty without one.
    QString failureMessage() const;
    bool isAcceptEnabled() const { return inputs_.isMicrophoneLive.value(); }
    // What a click on the button does; false when it does nothing now (the buttons are not
    // shown, or accept while the microphone is not live yet).
    bool pressAccept();
    bool pressDiscard();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    void phaseDelivered(const Phase& phase);
    bool takesButtonPresses() const;
    void startFrames();
    void tick();
    // The spoken label of what the tab shows, and a failure's message.
    void updateAccessibility();
    void paintContent(QPainter& painter, const Phase& phase, double opacity, double scale, double time) const;
    void paintHandsFree(QPainter& painter, const QRectF& frame, double time) const;
    void paintFailureGlyph(QPainter& painter, const QRectF& frame) const;
    double warmth() const;

    Inputs inputs_;
    Clock& clock_;
    Executor& mainLoop_;
    PillTimeline timeline_;
    Phase lastPhase_;
    bool reduceMotion_ = false;
    AnimatedValue level_;
    AnimatedValue warmth_;
    QTimer frameTimer_;
    Subscription phaseSubscription_;
    Subscription levelSubscription_;
    Subscription liveSubscription_;
    std::vector<Element> lastElements_;
};

}  // namespace murmurline
