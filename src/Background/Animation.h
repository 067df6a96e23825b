#pragma once

#include "Concurrency/Timestamp.h"

namespace murmurline {

// A timing curve of the views' animations.
struct AnimationCurve {
    enum class Kind { linear, easeOut, spring };

    Kind kind = Kind::linear;
    double duration = 0;  // linear, easeOut: seconds
    double mass = 1, stiffness = 0, damping = 0;
    // Interpolating springs start with this velocity, in distances to the target per second,
    // on top of the velocity a retargeted value carries.
    double initialVelocity = 0;

    static AnimationCurve linear(double duration);
    // The usual ease-out: a cubic Bézier with control points (0, 0) and (0.58, 1).
    static AnimationCurve easeOut(double duration);
    // A spring given by its response (the period of the undamped oscillation, seconds) and its
    // damping fraction (1: critically damped); the blend duration is 0 throughout the views.
    static AnimationCurve spring(double response, double dampingFraction);
    static AnimationCurve interpolatingSpring(double mass, double stiffness, double damping,
                                              double initialVelocity);

    // Where a value moving from `from` to `to`, starting with `velocity`, is `t` seconds in.
    double position(double from, double to, double velocity, double t) const;
    // How long until it has come to rest at `to`.
    double settleTime(double from, double to, double velocity) const;
};

// The ease-out curve's progress at the fraction `x` (0 to 1) of its duration.
double easeOutProgress(double x);

// One animatable value of a view. Retargeting it mid-flight starts the new curve from where the
// value is, with the velocity it has, so a spring interrupted by another bends rather than jumps.
class AnimatedValue {
public:
    explicit AnimatedValue(double value = 0) : from_(value), to_(value) {}

    // Changes the value at once: an assignment outside an animation block.
    void set(double value);
    void animate(double target, const AnimationCurve& curve, Timestamp now);

    double value(Timestamp now) const;
    double velocity(Timestamp now) const;
    double target() const { return to_; }
    bool isMoving(Timestamp now) const { return moving_ && now < settled_; }

private:
    double from_;
    double to_;
    double velocity_ = 0;
    AnimationCurve curve_;
    Timestamp start_{};
    Timestamp settled_{};
    bool moving_ = false;
};

}  // namespace murmurline
