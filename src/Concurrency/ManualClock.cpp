#include "Concurrency/ManualClock.h"

namespace murmurline {

ManualClock::ManualClock(Timestamp start) : now_(start) {}

ManualClock::~ManualClock() {
    for (;;) {
        decltype(alarms_) unfired;
        {
            std::lock_guard lock(mutex_);
            if (alarms_.empty()) break;
            unfired.swap(alarms_);
        }
    }
}

Timestamp ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

Clock::AlarmId ManualClock::schedule(Timestamp due, Alarm alarm) {
    std::lock_guard lock(mutex_);
    const AlarmId id = nextId_++;
    alarms_.emplace(std::pair(due, id), std::move(alarm));
    return id;
}

void ManualClock::cancel(AlarmId id) {
    Alarm removed;
    std::lock_guard lock(mutex_);
    for (auto it = alarms_.begin(); it != alarms_.end(); ++it) {
        if (it->first.second == id) {
            removed = std::move(it->second);
            alarms_.erase(it);
            return;
        }
    }
}

void ManualClock::advance(Duration duration) {
    if (duration < Duration::zero()) return;
    advanceTo(now() + duration);
}

void ManualClock::advanceTo(Timestamp instant) {
    for (;;) {
        Alarm alarm;
        {
            std::lock_guard lock(mutex_);
            auto first = alarms_.begin();
            if (first == alarms_.end() || first->first.first > instant) {
                if (instant > now_) now_ = instant;
                return;
            }
            if (first->first.first > now_) now_ = first->first.first;
            alarm = std::move(first->second);
            alarms_.erase(first);
        }
        alarm();
    }
}

std::optional<Timestamp> ManualClock::nextDue() const {
    std::lock_guard lock(mutex_);
    if (alarms_.empty()) return std::nullopt;
    return alarms_.begin()->first.first;
}

}  // namespace murmurline
