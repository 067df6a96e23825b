#include "Background/Animation.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace murmurline {

namespace {

// Rest means: closer than this to the target and slower than ten times it per second, in the
// units of the values animated (scales and progress near 1, where 1e-4 is a fiftieth of a point).
constexpr double restDistance = 1e-4;
constexpr double longestSettle = 10.0;

double cubicBezier(double p1, double p2, double s) {
    const double u = 1 - s;
    return 3 * u * u * s * p1 + 3 * u * s * s * p2 + s * s * s;
}

// The displacement from the target of a damped spring released at `x0` with `v0`, and its
// velocity.
struct SpringMotion {
    double displacement, velocity;
};
SpringMotion springMotion(double mass, double stiffness, double damping, double x0, double v0, double t) {
    const double omega0 = std::sqrt(stiffness / mass);
    const double zeta = damping / (2 * std::sqrt(stiffness * mass));
    if (zeta < 1) {
        const double alpha = zeta * omega0;
        const double omegaD = omega0 * std::sqrt(1 - zeta * zeta);
        const double b = (v0 + zeta * omega0 * x0) / omegaD;
        const double decay = std::exp(-zeta * omega0 * t), cosine = std::cos(omegaD * t), sine = std::sin(omegaD * t);
        return {decay * (x0 * cosine + b * sine),
                decay * ((omegaD * b - alpha * x0) * cosine - (omegaD * x0 + alpha * b) * sine)};
    }
    if (zeta == 1) {
        const double c = v0 + omega0 * x0;
        const double decay = std::exp(-omega0 * t);
        return {(x0 + c * t) * decay, (c - omega0 * (x0 + c * t)) * decay};
    }
    const double root = omega0 * std::sqrt(zeta * zeta - 1);
    const double r1 = -zeta * omega0 + root, r2 = -zeta * omega0 - root;
    const double c2 = (v0 - r1 * x0) / (r2 - r1);
    const double c1 = x0 - c2;
    const double e1 = std::exp(r1 * t), e2 = std::exp(r2 * t);
    return {c1 * e1 + c2 * e2, c1 * r1 * e1 + c2 * r2 * e2};
}

}  // namespace

double easeOutProgress(double x) {
    x = std::clamp(x, 0.0, 1.0);
    // Solve the Bézier's x for its parameter by bisection: monotonic, and exact enough in 40 steps.
    double low = 0, high = 1;
    for (int i = 0; i < 40; ++i) {
        const double mid = (low + high) / 2;
        (cubicBezier(0.0, 0.58, mid) < x ? low : high) = mid;
    }
    return cubicBezier(0.0, 1.0, (low + high) / 2);
}

AnimationCurve AnimationCurve::linear(double duration) { return {Kind::linear, duration, 1, 0, 0, 0}; }
AnimationCurve AnimationCurve::easeOut(double duration) { return {Kind::easeOut, duration, 1, 0, 0, 0}; }

AnimationCurve AnimationCurve::spring(double response, double dampingFraction) {
    const double omega = 2 * std::numbers::pi / response;
    return {Kind::spring, 0, 1, omega * omega, 2 * dampingFraction * omega, 0};
}

AnimationCurve AnimationCurve::interpolatingSpring(double mass, double stiffness, double damping,
                                                   double initialVelocity) {
    return {Kind::spring, 0, mass, stiffness, damping, initialVelocity};
}

double AnimationCurve::position(double from, double to, double velocity, double t) const {
    if (t <= 0) return from;
    if (kind == Kind::spring) {
        const double v0 = velocity + initialVelocity * (to - from);
        return to + springMotion(mass, stiffness, damping, from - to, v0, t).displacement;
    }
    if (t >= duration) return to;
    const double x = t / duration;
    const double progress = kind == Kind::linear ? x : easeOutProgress(x);
    // The carried velocity fades out over the curve's duration without moving its end point.
    const double carried = velocity * t * (1 - x) * (1 - x);
    return from + (to - from) * progress + carried;
}

double AnimationCurve::settleTime(double from, double to, double velocity) const {
    if (kind != Kind::spring) return std::max(duration, 0.0);
    // The last millisecond at which the spring is still away from rest.
    const double step = 0.001;
    // A damped spring never gains energy, so once what it has left could carry it neither
    // further from the target than the rest distance nor faster than the rest speed, no later
    // millisecond moves and the scan ends there, sparing it the seconds after the spring has
    // settled: the views start several springs at each change of phase, on the main thread.
    const bool losesEnergy = mass > 0 && stiffness > 0 && damping >= 0;
    const double x0 = from - to, v0 = velocity + initialVelocity * (to - from);
    double lastMoving = -step;
    double previous = from;
    for (double t = step; t <= longestSettle; t += step) {
        const SpringMotion motion = springMotion(mass, stiffness, damping, x0, v0, t);
        const double x = to + motion.displacement;  // position(from, to, velocity, t)
        if (std::abs(x - to) > restDistance || std::abs(x - previous) / step > 10 * restDistance) lastMoving = t;
        previous = x;
        const double twiceEnergy =
            stiffness * motion.displacement * motion.displacement + mass * motion.velocity * motion.velocity;
        if (losesEnergy && twiceEnergy <= stiffness * restDistance * restDistance &&
            twiceEnergy <= mass * (10 * restDistance) * (10 * restDistance))
            break;
    }
    return lastMoving + step;
}

void AnimatedValue::set(double value) {
    from_ = to_ = value;
    velocity_ = 0;
    moving_ = false;
}

void AnimatedValue::animate(double target, const AnimationCurve& curve, Timestamp now) {
    const double current = value(now);
    const double carried = velocity(now);
    from_ = current;
    to_ = target;
    velocity_ = carried;
    curve_ = curve;
    start_ = now;
    settled_ = now + fromSeconds(curve.settleTime(current, target, carried));
    moving_ = settled_ > now;
    if (!moving_) set(target);
}

double AnimatedValue::value(Timestamp now) const {
    if (!isMoving(now)) return to_;
    return curve_.position(from_, to_, velocity_, toSeconds(now - start_));
}

double AnimatedValue::velocity(Timestamp now) const {
    if (!isMoving(now)) return 0;
    const double t = toSeconds(now - start_);
    const double h = 1e-4;
    return (curve_.position(from_, to_, velocity_, t + h) - curve_.position(from_, to_, velocity_, std::max(t - h, 0.0))) /
           (t + h - std::max(t - h, 0.0));
}

}  // namespace murmurline
