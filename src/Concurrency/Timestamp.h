#pragma once

#include <chrono>
#include <cstdint>
#include <ratio>

namespace murmurline {

// Lengths of time throughout the system: nanoseconds, signed.
using Duration = std::chrono::nanoseconds;

// The monotonic time line that every `Clock` reads. It has no relation to wall time and
// no epoch of interest; only differences between two instants mean anything.
struct MonotonicTimeLine {
    using rep = std::int64_t;
    using period = std::nano;
    using duration = Duration;
    using time_point = std::chrono::time_point<MonotonicTimeLine, Duration>;
    static constexpr bool is_steady = true;
};

// An instant on the monotonic time line (key events, checkpoints, timers).
using Timestamp = MonotonicTimeLine::time_point;

// Seconds as a floating-point number, for rules stated in seconds (0.16 s, 3 × elapsed).
constexpr double toSeconds(Duration duration) {
    return std::chrono::duration<double>(duration).count();
}

// The duration nearest to `seconds`, rounded to whole nanoseconds.
constexpr Duration fromSeconds(double seconds) {
    return std::chrono::round<Duration>(std::chrono::duration<double>(seconds));
}

}  // namespace murmurline
