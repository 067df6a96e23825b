#pragma once

#include "Concurrency/Clock.h"

#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace murmurline {

// A clock that moves only when told to: the tests' time. Alarms fire inside `advance` and
// `advanceTo`, on the calling thread, in due order; while each fires, `now()` reads its
// due instant, so an alarm never sees a time later than it was due.
class ManualClock final : public Clock {
public:
    explicit ManualClock(Timestamp start = Timestamp(Duration(1'000'000'000)));
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;
    // Alarms that never fired are destroyed unfired (releasing the sleeps they would end).
    ~ManualClock() override;

    Timestamp now() const override;
    AlarmId schedule(Timestamp due, Alarm alarm) override;
    void cancel(AlarmId id) override;

    // Moves time forward by `duration`, firing every alarm that falls due on the way
    // (including alarms scheduled by those alarms). A negative duration is ignored.
    void advance(Duration duration);
    void advanceTo(Timestamp instant);
    // The due instant of the earliest pending alarm.
    std::optional<Timestamp> nextDue() const;

private:
    mutable std::mutex mutex_;
    Timestamp now_;
    std::map<std::pair<Timestamp, AlarmId>, Alarm> alarms_;
    AlarmId nextId_ = 1;
};

}  // namespace murmurline
