#pragma once

#include "Concurrency/WallClock.h"

#include <mutex>

namespace murmurline {

// Calendar time that stays where the test puts it.
class ManualWallClock final : public WallClock {
public:
    explicit ManualWallClock(TimePoint start = TimePoint(std::chrono::seconds(1'780'000'000))) : now_(start) {}

    TimePoint now() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    void set(TimePoint instant) {
        std::lock_guard lock(mutex_);
        now_ = instant;
    }
    void advance(std::chrono::system_clock::duration duration) {
        std::lock_guard lock(mutex_);
        now_ += duration;
    }

private:
    mutable std::mutex mutex_;
    TimePoint now_;
};

}  // namespace murmurline
