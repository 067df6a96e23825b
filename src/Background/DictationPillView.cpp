/*
 * Draws the dictation overlay as a custom Qt widget and turns clicks on its two round buttons into
 * accept and reject callbacks. Phase, level and microphone changes start animations and go through
 * `startFrames`, which refreshes the accessible text, requests a repaint and runs the frame timer
 * while something moves. Painting keeps no picture state: it samples the timeline and the animated
 * values at the clock's current time, fills the black tab, then draws the leaving and the
 * displayed content inside it. The controller's own phase can run ahead of the displayed one, so
 * button presses are checked against both.
 */
#include "Background/DictationPillView.h"

#include "App/Core/LiveAudioWaveform.h"
#include "App/Core/VocalithGlyphs.h"
#include "Background/PillAccessibility.h"
#include "Background/ProcessingIndicator.h"
#include "Background/SideNotchShape.h"

#include <QAccessible>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>

#include <algorithm>
#include <cmath>

namespace murmurline {

namespace {

using Kind = DictationController::Phase::Kind;
using Mode = DictationController::RecordingMode;

// An alpha of 0.92 * 255 = 234.6, rounded to 235.
const QColor barColour(255, 255, 255, static_cast<int>(std::lround(0.92 * 255)));
// The warning glyph's orange, the usual system orange.
const QColor failureOrange(255, 149, 0);
const AnimationCurve levelCurve = AnimationCurve::linear(LiveAudioWaveform::levelAnimationDuration);
const AnimationCurve warmupCurve = AnimationCurve::easeOut(LiveAudioWaveform::warmupAnimationDuration);
constexpr double contentShift = 3;  // towards the screen edge; the mask stays where the layout put it
constexpr double warmingControlsOpacity = 0.24;
// The buttons' symbols and the warning glyph, in points.
constexpr double symbolSize = 9;
constexpr double failureGlyphSize = 15;

const QRectF contentArea(PillLayout::renderInset, PillLayout::renderInset, PillLayout::contentWidth,
                         PillLayout::contentHeight);

// Content of a fixed size sits in the middle of the content area.
QRectF centred(double width, double height) {
    // QRectF takes a top-left corner and a size, so half the size is subtracted from the centre.
    return {contentArea.center().x() - width / 2, contentArea.center().y() - height / 2, width, height};
}

// Both the mask and the drawing of a phase derive from this frame. The hands-free size, 34 by 178,
// is repeated in `acceptButtonRect`, and the failure size, 30 by 40, in `elementRect`; change them
// together.
QRectF contentFrame(const DictationController::Phase& phase) {
    switch (phase.kind) {
    case Kind::recording: return phase.mode == Mode::continuous ? centred(34, 178) : centred(34, 98);
    case Kind::processing:
    case Kind::failure: return centred(30, 40);
    default: return contentArea;
    }
}

// The scale a content enters from and leaves to when it changes inside an animation.
double transitionScale(const DictationController::Phase& phase) {
    // Push-to-talk content returns 1.0, so it only fades during an exchange and never zooms.
    if (phase.kind == Kind::recording) return phase.mode == Mode::continuous ? 0.9 : 1.0;
    return 0.8;
}

QPainterPath toPainterPath(const std::vector<NotchPathElement>& elements) {
    QPainterPath path;
    // With winding fill, stretches of the outline that overlap in the same direction stay filled;
    // Qt's default odd-even rule would punch holes there.
    path.setFillRule(Qt::WindingFill);
    for (const auto& e : elements) {
        switch (e.kind) {
        case NotchPathElement::Kind::move: path.moveTo(e.to.x, e.to.y); break;
        case NotchPathElement::Kind::line: path.lineTo(e.to.x, e.to.y); break;
        case NotchPathElement::Kind::cubic:
            path.cubicTo(e.control1.x, e.control1.y, e.control2.x, e.control2.y, e.to.x, e.to.y);
            break;
        case NotchPathElement::Kind::close: path.closeSubpath(); break;
        }
    }
    return path;
}

// Serves both as the tab's outline, over the whole content area, and as the clip mask of a
// content, over that content's smaller frame. Both take the same progress and scales, so they
// change shape together.
QPainterPath notchPath(const PillTimeline::Frame& f, const QRectF& r) {
    return toPainterPath(SideNotchShape{f.surfaceProgress, f.widthScale, f.heightScale}.path(
        NotchRect{r.x(), r.y(), r.width(), r.height()}));
}

bool showsHandsFree(const DictationController::Phase& phase) {
    return phase.kind == Kind::recording && phase.mode == Mode::continuous;
}

}  // namespace

// `inputs_` is declared before the members initialised from it, and the timeline's callback reads
// it too, so that order must stay. `warmth_` runs from 1 while the microphone is starting to 0
// once it is live.
DictationPillView::DictationPillView(Inputs inputs, Clock& clock, Executor& mainLoop, QWidget* parent)
    : QWidget(parent),
      inputs_(std::move(inputs)),
      clock_(clock),
      mainLoop_(mainLoop),
      timeline_(clock, mainLoop, [this] { return inputs_.phase.value(); }),
      lastPhase_(inputs_.phase.value()),
      level_(inputs_.audioLevel.value()),
      warmth_(inputs_.isMicrophoneLive.value() ? 0.0 : 1.0) {
    installPillAccessibility();
    setFixedSize(windowSize);
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    setAutoFillBackground(false);
    // The view is built with its panel and lives as long as it: it starts at rest in the
    // controller's phase of that moment.
    timeline_.snap(lastPhase_);
    // Installed after the snap, so taking up the initial phase cannot start frames from inside the
    // constructor.
    timeline_.setOnChange([this] { startFrames(); });

    frameTimer_.setTimerType(Qt::PreciseTimer);
    connect(&frameTimer_, &QTimer::timeout, this, [this] { tick(); });

    // Delivery is coalesced on the main loop, so `lastPhase_` can lag behind `inputs_.phase` for a
    // moment. The subscriptions capture `this` and are declared after the state they touch, so
    // they are destroyed before it.
    phaseSubscription_ = inputs_.phase.subscribeCoalesced(mainLoop_,
                                                          [this](const Phase& phase) { phaseDelivered(phase); });
    levelSubscription_ = inputs_.audioLevel.subscribe([this](double level) {
        level_.animate(level, levelCurve, clock_.now());
        startFrames();
    });
    liveSubscription_ = inputs_.isMicrophoneLive.subscribe([this](bool live) {
        warmth_.animate(live ? 0.0 : 1.0, warmupCurve, clock_.now());
        startFrames();
    });
}

DictationPillView::~DictationPillView() = default;

// Goes through `startFrames` for one repaint in the new setting; a timer that is no longer needed
// is stopped by its next tick.
void DictationPillView::setReduceMotion(bool reduce) {
    reduceMotion_ = reduce;
    startFrames();
}

void DictationPillView::phaseDelivered(const Phase& phase) {
    // Equality includes the payload: a failure with another message counts as a change, while a
    // phase that left and came back within one coalesced turn does not.
    if (phase == lastPhase_) return;
    const Phase previous = std::exchange(lastPhase_, phase);
    timeline_.phaseChanged(previous, phase);
}

bool DictationPillView::needsFrames() const {
    const Timestamp now = clock_.now();
    // Running transitions need frames even with reduced motion; that setting only ends the endless
    // animations tested below, the processing indicator and the warm-up sweep.
    if (timeline_.isMoving(now) || level_.isMoving(now) || warmth_.isMoving(now)) return true;
    if (reduceMotion_) return false;
    const Phase& shown = timeline_.frame(now).displayedPhase;
    if (!PillTimeline::isContentVisible(shown)) return false;
    if (shown.kind == Kind::processing) return true;
    return shown.kind == Kind::recording && !inputs_.isMicrophoneLive.value();  // the warm-up sweep
}

// Every change comes through here. The repaint and `onFrame` happen even when nothing moves, so an
// instant change is still shown; the timer is added only if motion follows and it is not already
// running.
void DictationPillView::startFrames() {
    updateAccessibility();
    update();
    if (onFrame) onFrame();
    if (frameTimer_.isActive() || !needsFrames()) return;
    const double rate = screen() ? screen()->refreshRate() : 60.0;
    // The interval is in whole milliseconds: 60 Hz gives 16.67, rounded to 17. The clamp keeps it
    // between 4 and 42 ms, and a reported rate of zero cannot divide by zero.
    frameTimer_.start(static_cast<int>(std::lround(1000.0 / std::clamp(rate, 24.0, 240.0))));
}

void DictationPillView::updateAccessibility() {
    const Phase& shown = timeline_.frame().displayedPhase;
    QString name, description;
    switch (shown.kind) {
    case Kind::recording:
        // While tap or hold is undecided the name stays empty, so nothing is announced for a press
        // that may come to nothing.
        if (shown.mode != Mode::gesturePending)
            name = inputs_.isMicrophoneLive.value() ? QStringLiteral("Live microphone level")
                                                    : QStringLiteral("Microphone starting");
        break;
    case Kind::processing: name = QStringLiteral("Transcribing"); break;
    case Kind::failure:
        name = QStringLiteral("Dictation failed");
        description = QString::fromStdString(shown.message);
        break;
    default: break;
    }
    // Set only on a difference, because this runs on each level change and would otherwise repeat
    // the same text to assistive technology.
    if (accessibleName() != name) setAccessibleName(name);
    if (accessibleDescription() != description) setAccessibleDescription(description);
    // A screen reader reads the children again when they change.
    std::vector<Element> elements = accessibleElements();
    if (elements != lastElements_) {
        lastElements_ = std::move(elements);
        QAccessibleEvent reordered(this, QAccessible::ObjectReorder);
        QAccessible::updateAccessibility(&reordered);
    }
}

void DictationPillView::tick() {
    // The repaint is requested before the stop test, so the tick that finds the motion over still
    // draws the resting state.
    update();
    if (onFrame) onFrame();
    if (!needsFrames()) frameTimer_.stop();
}

QPainterPath DictationPillView::tabPath() const { return notchPath(timeline_.frame(), contentArea); }

// The place at rest, in view coordinates: the scale that `paintContent` applies during a
// transition is not included. The spare height is 56 - 48 - 5 = 3, so the button starts 14 + 1.5 =
// 15.5 below the frame's top.
QRectF DictationPillView::acceptButtonRect() const {
    const QRectF frame = centred(34, 178);
    // 14 pt above a 56 pt column holding two 24 pt buttons 5 pt apart, centred in it.
    const double top = frame.y() + 14 + (56 - 2 * buttonDiameter - 5) / 2.0;
    return {frame.center().x() + contentShift - buttonDiameter / 2.0, top, buttonDiameter, buttonDiameter};
}

QRectF DictationPillView::discardButtonRect() const { return acceptButtonRect().translated(0, buttonDiameter + 5); }

double DictationPillView::warmth() const { return std::clamp(warmth_.value(clock_.now()), 0.0, 1.0); }

void DictationPillView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paintPill(painter);
}

void DictationPillView::paintPill(QPainter& painter) const {
    const Timestamp now = clock_.now();
    const double time = toSeconds(now.time_since_epoch());
    const PillTimeline::Frame f = timeline_.frame(now);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(notchPath(f, contentArea), Qt::black);

    const double cp = std::clamp(f.contentProgress, 0.0, 1.0);
    // Up to 1.2 is let through so that an overshooting exchange shows in the scale; opacities are
    // capped at 1 separately.
    const double exchange = std::clamp(f.exchange, 0.0, 1.2);
    // Progress 0 gives 0.88, 0.5 gives 0.94 and 1 gives full size. The unclamped progress is used,
    // so an overshoot carries over into the size.
    const double grow = contentScaleFloor + (1 - contentScaleFloor) * f.contentProgress;
    if (f.leavingPhase)
        paintContent(painter, *f.leavingPhase, cp * (1 - std::min(exchange, 1.0)),
                     grow * (1 + (transitionScale(*f.leavingPhase) - 1) * exchange), time);
    // Without a leaving phase the displayed content counts as fully entered. During an exchange at
    // 0.5, processing content has half the opacity and a scale of 0.8 + 0.2 * 0.5 = 0.9, times
    // `grow`.
    const double entering = f.leavingPhase ? exchange : 1.0;
    paintContent(painter, f.displayedPhase, cp * std::min(entering, 1.0),
                 grow * (transitionScale(f.displayedPhase) + (1 - transitionScale(f.displayedPhase)) * entering),
                 time);
    painter.restore();
}

void DictationPillView::paintContent(QPainter& painter, const Phase& phase, double opacity, double scale,
                                     double time) const {
    if (!PillTimeline::isContentVisible(phase) || opacity <= 0.001) return;
    const QRectF frame = contentFrame(phase);
    painter.save();
    // The mask is laid out in the content's own frame and does not follow its scale or shift.
    painter.setClipPath(notchPath(timeline_.frame(), frame));
    painter.setOpacity(opacity);
    // Scaling is anchored at the middle of the right edge, so content grows out of the screen
    // edge: at scale 0.9, a point 20 to its left is drawn 18 to its left.
    const QPointF trailing(contentArea.right(), contentArea.center().y());
    painter.translate(trailing);
    painter.scale(scale, scale);
    painter.translate(-trailing);

    const QRectF shifted = frame.translated(contentShift, 0);
    LiveAudioWaveform waveform;
    waveform.level = level_.value(clock_.now());
    waveform.color = barColour;
    waveform.reduceMotion = reduceMotion_;
    waveform.isWarmingUp = !inputs_.isMicrophoneLive.value();
    switch (phase.kind) {
    case Kind::recording:
        if (phase.mode == Mode::continuous) {
            // Takes the unshifted frame, because `paintHandsFree` and the button rectangles add
            // `contentShift` themselves; passing `shifted` would move the waveform twice.
            paintHandsFree(painter, frame, time);
        } else {
            waveform.barThickness = 2.3;
            waveform.spacing = 3.35;
            waveform.paint(painter, shifted, time, warmth());
        }
        break;
    case Kind::processing: {
        ProcessingIndicator indicator;
        indicator.reduceMotion = reduceMotion_;
        indicator.paint(painter, shifted, time);
        break;
    }
    case Kind::failure: paintFailureGlyph(painter, shifted); break;
    default: break;
    }
    painter.restore();
}

void DictationPillView::paintHandsFree(QPainter& painter, const QRectF& frame, double time) const {
    const double dim = warmth();
    painter.save();
    // Multiplies the opacity already set, so the dimming combines with the transition's fade.
    // Warmth 1 gives 0.24, 0.5 gives 0.62 and 0 gives full strength.
    painter.setOpacity(painter.opacity() * (1 + (warmingControlsOpacity - 1) * dim));
    painter.setPen(Qt::NoPen);
    const QRectF accept = acceptButtonRect(), discard = discardButtonRect();
    painter.setBrush(Qt::white);
    painter.drawEllipse(accept);
    painter.setBrush(QColor(255, 255, 255, static_cast<int>(std::lround(0.14 * 255))));
    painter.drawEllipse(discard);

    VocalithGlyphs::paint(painter, VocalithGlyph::checkmark, accept.center(), symbolSize, Qt::black, QFont::Bold);
    VocalithGlyphs::paint(painter, VocalithGlyph::xmark, discard.center(), symbolSize, Qt::white, QFont::Bold);
    // Restored before the waveform is drawn, so the dimming applies to the buttons alone; the
    // waveform receives `dim` as its own argument.
    painter.restore();

    LiveAudioWaveform waveform;
    waveform.level = level_.value(clock_.now());
    waveform.color = barColour;
    waveform.barThickness = 2.2;
    waveform.spacing = 2.45;
    waveform.reduceMotion = reduceMotion_;
    waveform.isWarmingUp = !inputs_.isMicrophoneLive.value();
    // Starts right below the button column, at 14 + 56 = 70, and ends at 163.5 of the frame's 178.
    waveform.paint(painter, QRectF(frame.x() + contentShift, frame.y() + 14 + 56, 34, 93.5), time, dim);
}

void DictationPillView::paintFailureGlyph(QPainter& painter, const QRectF& frame) const {
    // Cut out of the filled triangle, the exclamation mark shows the black tab through it.
    VocalithGlyphs::paint(painter, VocalithGlyph::exclamationTriangleFill, frame.center(), failureGlyphSize,
                          failureOrange, QFont::DemiBold);
}

// The second condition covers the opposite case: the controller is already hands-free, but the tab
// does not display the buttons yet.
bool DictationPillView::takesButtonPresses() const {
    // Presses count only while the controller's own phase shows the buttons, even if a
    // collapse still draws them.
    return showsHandsFree(inputs_.phase.value()) && showsHandsFree(timeline_.frame().displayedPhase);
}

std::vector<DictationPillView::Element> DictationPillView::accessibleElements() const {
    if (takesButtonPresses()) return {Element::acceptButton, Element::discardButton};
    if (timeline_.frame().displayedPhase.kind == Kind::failure) return {Element::failureGlyph};
    return {};
}

QRectF DictationPillView::elementRect(Element element) const {
    switch (element) {
    case Element::acceptButton: return acceptButtonRect();
    case Element::discardButton: return discardButtonRect();
    // The same rectangle that `paintContent` hands to `paintFailureGlyph`, so the accessible
    // element lies over the drawn glyph.
    case Element::failureGlyph: return centred(30, 40).translated(contentShift, 0);
    }
    return {};
}

QString DictationPillView::failureMessage() const {
    const Phase& shown = timeline_.frame().displayedPhase;
    return shown.kind == Kind::failure ? QString::fromStdString(shown.message) : QString();
}

bool DictationPillView::pressAccept() {
    if (!takesButtonPresses() || !isAcceptEnabled()) return false;
    // Posted with its own copy of the callback and without `this`, so the acceptance starts after
    // the click has been handled and does not depend on the view still existing. True therefore
    // means queued, not finished.
    mainLoop_.post([accept = inputs_.accept] {
        if (accept) accept();
    });
    return true;
}

bool DictationPillView::pressDiscard() {
    if (!takesButtonPresses()) return false;
    // Runs within the click, unlike accept, and needs no live microphone, so a recording can be
    // discarded while the microphone is still starting.
    if (inputs_.reject) inputs_.reject();
    return true;
}

void DictationPillView::mousePressEvent(QMouseEvent* event) {
    if (!takesButtonPresses()) {
        event->ignore();
        return;
    }
    const QPointF at = event->position();
    // The hit area is the drawn circle, radius 12 with its rim included, so the corners of the 24
    // pt square do not count.
    const auto inCircle = [&](const QRectF& r) { return QLineF(at, r.center()).length() <= r.width() / 2; };
    if (inCircle(acceptButtonRect())) {
        // The result is not used: a click on accept before the microphone is live does nothing but
        // is still consumed, whereas a click beside the buttons is ignored and left to Qt to pass
        // on.
        pressAccept();
    } else if (inCircle(discardButtonRect())) {
        pressDiscard();
    } else {
        event->ignore();
        return;
    }
    event->accept();
}

}  // namespace murmurline
