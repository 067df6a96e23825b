#pragma once

#include "Concurrency/Clock.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace murmurline {

// The machine's monotonic clock, with one thread that fires alarms as they fall due.
class SteadyClock final : public Clock {
public:
    SteadyClock();
    SteadyClock(const SteadyClock&) = delete;
    SteadyClock& operator=(const SteadyClock&) = delete;
    // Stops the alarm thread; alarms that did not fire are destroyed unfired.
    ~SteadyClock() override;

    Timestamp now() const override;
    AlarmId schedule(Timestamp due, Alarm alarm) override;
    void cancel(AlarmId id) override;

private:
    void run();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::pair<Timestamp, AlarmId>, Alarm> alarms_;
    AlarmId nextId_ = 1;
    AlarmId firing_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace murmurline
