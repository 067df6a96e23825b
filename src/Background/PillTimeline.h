#pragma once

#include "Background/Animation.h"
#include "Background/DictationController.h"
#include "Concurrency/Clock.h"
#include "Concurrency/DelayedJob.h"
#include "Concurrency/Executor.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace murmurline {

// The staged transitions of the overlay's tab: how the notch grows, overshoots and shrinks,
// when the content of a phase fades in and out, and which phase's content is drawn. It trails
// the controller's phase while a collapse runs; a settle step 520 ms after the last change
// brings everything back in line with it.
//
// Main thread only. The delayed steps run on `mainLoop` at instants of `clock`, and each
// checks, when it wakes, that no later transition has taken over (the animation token).
class PillTimeline {
public:
    using Phase = DictationController::Phase;

    static constexpr Duration contentDelay = std::chrono::milliseconds(68);
    static constexpr Duration settleOvershootDelay = std::chrono::milliseconds(110);
    static constexpr Duration shrinkDelay = std::chrono::milliseconds(52);
    static constexpr Duration swapDelay = std::chrono::milliseconds(330);
    static constexpr Duration reconcileDelay = std::chrono::milliseconds(520);
    static constexpr double overshoot = 1.018;

    // The drawn state at one instant.
    struct Frame {
        double surfaceProgress = 1;
        double widthScale = 0;
        double heightScale = 0;
        double contentProgress = 0;
        Phase displayedPhase;
        // While the content of one phase gives way to another's inside an animation: the
        // leaving one, and how far the exchange has gone (0 to about 1; springs overshoot).
        std::optional<Phase> leavingPhase;
        double exchange = 1;
    };

    PillTimeline(Clock& clock, Executor& mainLoop, std::function<Phase()> currentPhase);

    static bool isContentVisible(const Phase& phase);
    static double targetWidthScale(const Phase& phase);
    static double targetHeightScale(const Phase& phase);

    // The view is first shown: everything at rest for `phase`, without animation.
    void snap(const Phase& phase);
    // A later change of the controller's phase.
    void phaseChanged(const Phase& from, const Phase& to);

    Frame frame(Timestamp now) const;
    Frame frame() const { return frame(clock_.now()); }
    bool isMoving(Timestamp now) const;
    std::uint64_t animationToken() const { return token_; }
    // Called whenever a step changed something, so the view can start its frames.
    void setOnChange(std::function<void()> onChange) { onChange_ = std::move(onChange); }

private:
    void updateAnimation(const Phase& from, const Phase& to);
    void animateAppearance(const Phase& phase);
    void animateDisappearance(const Phase& phase);
    void scheduleReconcile();
    void reconcile();
    void after(Duration delay, std::function<void()> step);
    // The displayed phase changes at once, or inside an animation with `curve`.
    void display(const Phase& phase, const AnimationCurve* curve);
    void changed();

    Clock& clock_;
    Executor& mainLoop_;
    std::function<Phase()> currentPhase_;
    std::function<void()> onChange_;

    AnimatedValue surfaceProgress_{1.0};
    AnimatedValue widthScale_;
    AnimatedValue heightScale_;
    AnimatedValue contentProgress_{0.0};
    AnimatedValue exchange_{1.0};
    Phase displayedPhase_;
    std::optional<Phase> leavingPhase_;
    std::uint64_t token_ = 1;
    DelayedJob reconcileJob_;
    // The transitions' delayed steps: never cancelled, only outrun by a newer token.
    std::vector<DelayedJob> steps_;
};

}  // namespace murmurline
