#pragma once

#include <chrono>

namespace murmurline {

// The calendar time, for dates shown to the user (when updates were last checked). It may
// jump when the user or the network sets the system time, so nothing waits or measures on
// it; that is `Clock`'s work. The application uses `SystemWallClock`; tests set the time.
class WallClock {
public:
    using TimePoint = std::chrono::system_clock::time_point;

    virtual ~WallClock() = default;
    virtual TimePoint now() const = 0;
};

}  // namespace murmurline
