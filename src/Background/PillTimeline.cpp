/*
 * Turns changes of the dictation phase into timed animations of the pill's surface, width, height
 * and content, which frame() samples for a given instant. Whether content was shown before and is
 * shown after a change selects one of four courses. Appearing and disappearing continue in delayed
 * steps that carry a token; a later phase change raises the token, so outdated steps alter
 * nothing. Each change also schedules a reconcile, which steers all values towards the phase that
 * is current when it runs.
 */
#include "Background/PillTimeline.h"

#include "Background/PillLayout.h"

#include <algorithm>

namespace murmurline {

namespace {

using Kind = DictationController::Phase::Kind;
using Mode = DictationController::RecordingMode;

const AnimationCurve appearanceSpring = AnimationCurve::interpolatingSpring(0.72, 190, 18, 0.55);
const AnimationCurve contentSpring = AnimationCurve::spring(0.22, 0.84);
const AnimationCurve overshootSettle = AnimationCurve::easeOut(0.12);
const AnimationCurve fadeOut = AnimationCurve::easeOut(0.09);
const AnimationCurve collapseOvershoot = AnimationCurve::spring(0.15, 0.78);
const AnimationCurve collapseSpring = AnimationCurve::interpolatingSpring(0.68, 260, 25, 0);
const AnimationCurve exchangeSpring = AnimationCurve::interpolatingSpring(0.7, 210, 20, 0.2);
const AnimationCurve hiddenSpring = AnimationCurve::spring(0.24, 0.88);
const AnimationCurve reconcileCurve = AnimationCurve::easeOut(0.12);

// A recording whose gesture is still pending is neither compact nor full, so it keeps the idle
// size.
bool isCompact(const DictationController::Phase& phase) {
    switch (phase.kind) {
        case Kind::recording: return phase.mode == Mode::pushToTalk;
        case Kind::processing: return phase.mode == Mode::pushToTalk;
        case Kind::failure: return true;
        default: return false;
    }
}

bool isFull(const DictationController::Phase& phase) {
    return (phase.kind == Kind::recording || phase.kind == Kind::processing) && phase.mode == Mode::continuous;
}

}  // namespace

PillTimeline::PillTimeline(Clock& clock, Executor& mainLoop, std::function<Phase()> currentPhase)
    : clock_(clock),
      mainLoop_(mainLoop),
      currentPhase_(std::move(currentPhase)),
      widthScale_(PillLayout::idleWidthScale),
      heightScale_(PillLayout::idleHeightScale) {}

bool PillTimeline::isContentVisible(const Phase& phase) {
    switch (phase.kind) {
        case Kind::recording: return phase.mode != Mode::gesturePending;
        case Kind::processing: return true;  // even for a pending gesture, which never comes
        case Kind::failure: return true;
        case Kind::success:
        case Kind::idle: return false;
    }
    return false;
}

// On a content width of 42 points, full gives 42, compact 0.9 × 42 = 37.8, and the idle scale of 5
// / 42 leaves the 5 points of protrusion.
double PillTimeline::targetWidthScale(const Phase& phase) {
    return isFull(phase) ? 1.0 : isCompact(phase) ? 0.9 : PillLayout::idleWidthScale;
}

// On a content height of 178 points, full gives 178, compact 0.64 × 178 = 113.92, and idle 0.32 ×
// 178 = 56.96.
double PillTimeline::targetHeightScale(const Phase& phase) {
    return isFull(phase) ? 1.0 : isCompact(phase) ? 0.64 : PillLayout::idleHeightScale;
}

void PillTimeline::snap(const Phase& phase) {
    displayedPhase_ = phase;
    leavingPhase_.reset();
    // An exchange value of 1 with no leaving phase means that no change of content is under way.
    exchange_.set(1);
    widthScale_.set(targetWidthScale(phase));
    heightScale_.set(targetHeightScale(phase));
    surfaceProgress_.set(1);
    contentProgress_.set(isContentVisible(phase) ? 1 : 0);
    changed();
}

void PillTimeline::phaseChanged(const Phase& from, const Phase& to) {
    // Pruned here, never from inside a step: a step that ran is still executing its own job.
    std::erase_if(steps_, [](const DelayedJob& job) { return !job.isPending(); });
    updateAnimation(from, to);
    scheduleReconcile();
    changed();
}

void PillTimeline::updateAnimation(const Phase& from, const Phase& to) {
    const bool wasShown = isContentVisible(from), isShown = isContentVisible(to);
    const Timestamp now = clock_.now();
    if (!wasShown && isShown) return animateAppearance(to);
    if (wasShown && !isShown) return animateDisappearance(to);
    // The two courses that returned above raise the token themselves; here it is raised to silence
    // steps left from an earlier change.
    ++token_;
    if (wasShown) {
        // Content stays shown, as from recording to processing: the old phase is kept as the
        // leaving one while the new one comes in.
        display(to, &exchangeSpring);
        widthScale_.animate(targetWidthScale(to), exchangeSpring, now);
        heightScale_.animate(targetHeightScale(to), exchangeSpring, now);
        surfaceProgress_.animate(1, exchangeSpring, now);
        contentProgress_.animate(1, exchangeSpring, now);
        return;
    }
    // Content stays hidden, as from idle to a pending gesture: there is nothing to blend, so the
    // phase is swapped at once and only the surface moves.
    display(to, nullptr);
    contentProgress_.set(0);
    surfaceProgress_.animate(1, hiddenSpring, now);
    widthScale_.animate(targetWidthScale(to), hiddenSpring, now);
    heightScale_.animate(targetHeightScale(to), hiddenSpring, now);
}

void PillTimeline::animateAppearance(const Phase& phase) {
    const std::uint64_t token = ++token_;
    const Timestamp now = clock_.now();
    display(phase, nullptr);
    // The surface starts growing first; the content waits at 0 until the delayed step below.
    contentProgress_.set(0);
    surfaceProgress_.animate(overshoot, appearanceSpring, now);
    widthScale_.animate(targetWidthScale(phase), appearanceSpring, now);
    heightScale_.animate(targetHeightScale(phase), appearanceSpring, now);
    after(contentDelay, [this, token] {
        if (token_ != token) return;
        contentProgress_.animate(1, contentSpring, clock_.now());
        // Scheduled from inside the first step, so this delay counts from the moment the content
        // begins to appear, not from the phase change.
        after(settleOvershootDelay, [this, token] {
            if (token_ != token) return;
            surfaceProgress_.animate(1, overshootSettle, clock_.now());
        });
    });
}

void PillTimeline::animateDisappearance(const Phase& phase) {
    const std::uint64_t token = ++token_;
    const Timestamp now = clock_.now();
    // The displayed phase is left alone here, so the old content is still what fades. It is
    // swapped in the last step, after the shrinking has begun.
    contentProgress_.animate(0, fadeOut, now);
    surfaceProgress_.animate(overshoot, collapseOvershoot, now);
    after(shrinkDelay, [this, token, phase] {
        if (token_ != token) return;
        const Timestamp now = clock_.now();
        surfaceProgress_.animate(1, collapseSpring, now);
        widthScale_.animate(targetWidthScale(phase), collapseSpring, now);
        heightScale_.animate(targetHeightScale(phase), collapseSpring, now);
        after(swapDelay, [this, token, phase] {
            if (token_ != token) return;
            display(phase, nullptr);
        });
    });
}

void PillTimeline::scheduleReconcile() {
    reconcileJob_ = runAfter(clock_, mainLoop_, reconcileDelay, [this] { reconcile(); });
}

void PillTimeline::reconcile() {
    // Asks for the phase anew instead of using the one that scheduled the job, so the pill ends in
    // agreement with the controller.
    const Phase phase = currentPhase_();
    const Timestamp now = clock_.now();
    display(phase, &reconcileCurve);
    widthScale_.animate(targetWidthScale(phase), reconcileCurve, now);
    heightScale_.animate(targetHeightScale(phase), reconcileCurve, now);
    surfaceProgress_.animate(1, reconcileCurve, now);
    contentProgress_.animate(isContentVisible(phase) ? 1 : 0, reconcileCurve, now);
    changed();
}

void PillTimeline::after(Duration delay, std::function<void()> step) {
    steps_.push_back(runAfter(clock_, mainLoop_, delay, [this, step = std::move(step)] {
        // The change is announced after the step has run, so a listener that samples a frame sees
        // the new targets.
        step();
        changed();
    }));
}

void PillTimeline::display(const Phase& phase, const AnimationCurve* curve) {
    // Showing the same phase again must not restart an exchange already in progress.
    if (phase == displayedPhase_) return;
    if (curve) {
        leavingPhase_ = displayedPhase_;
        // Put back to 0 first, so that a new exchange runs its full course even when it interrupts
        // another halfway.
        exchange_.set(0);
        exchange_.animate(1, *curve, clock_.now());
    } else {
        leavingPhase_.reset();
        exchange_.set(1);
    }
    displayedPhase_ = phase;
}

void PillTimeline::changed() {
    if (onChange_) onChange_();
}

PillTimeline::Frame PillTimeline::frame(Timestamp now) const {
    Frame f;
    f.surfaceProgress = surfaceProgress_.value(now);
    f.widthScale = widthScale_.value(now);
    f.heightScale = heightScale_.value(now);
    f.contentProgress = contentProgress_.value(now);
    f.displayedPhase = displayedPhase_;
    // The leaving phase is not cleared when its exchange ends; it is merely left out of the frame
    // once the value stops moving.
    if (leavingPhase_ && exchange_.isMoving(now)) {
        f.leavingPhase = leavingPhase_;
        f.exchange = exchange_.value(now);
    }
    return f;
}

bool PillTimeline::isMoving(Timestamp now) const {
    // A delayed step still waiting does not count as motion; the listener hears of it through
    // changed() when it runs.
    return surfaceProgress_.isMoving(now) || widthScale_.isMoving(now) || heightScale_.isMoving(now) ||
           contentProgress_.isMoving(now) || exchange_.isMoving(now);
}

}  // namespace murmurline
