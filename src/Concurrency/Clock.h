#pragma once

#include "Concurrency/Timestamp.h"

#include <cstdint>
#include <functional>

namespace murmurline {

// The monotonic clock of the system: what timers, sleeps, key-event timestamps and
// checkpoint timings read. The application uses `SteadyClock`; tests use `ManualClock`.
//
// Contract: `now()` never goes backwards. A scheduled alarm fires once, at or after its due
// instant, unless cancelled first; it fires on a thread of the clock's choosing and must
// only hand work on (post it to an executor), never run it. `cancel` returns only when the
// alarm can no longer fire. The clock outlives every alarm scheduled on it.
class Clock {
public:
    using AlarmId = std::uint64_t;
    using Alarm = std::function<void()>;

    virtual ~Clock() = default;

    virtual Timestamp now() const = 0;
    virtual AlarmId schedule(Timestamp due, Alarm alarm) = 0;
    // Harmless for an alarm that fired already or was cancelled.
    virtual void cancel(AlarmId id) = 0;
};

}  // namespace murmurline
