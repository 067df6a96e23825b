#include "Concurrency/SteadyClock.h"

#include <chrono>

namespace murmurline {

namespace {
std::chrono::steady_clock::time_point toSteady(Timestamp instant) {
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(instant.time_since_epoch()));
}
}  // namespace

SteadyClock::SteadyClock() : thread_([this] { run(); }) {}

SteadyClock::~SteadyClock() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
    decltype(alarms_) unfired;
    {
        std::lock_guard lock(mutex_);
        unfired.swap(alarms_);
    }
}

Timestamp SteadyClock::now() const {
    return Timestamp(std::chrono::duration_cast<Duration>(
        std::chrono::steady_clock::now().time_since_epoch()));
}

Clock::AlarmId SteadyClock::schedule(Timestamp due, Alarm alarm) {
    AlarmId id;
    {
        std::lock_guard lock(mutex_);
        id = nextId_++;
        alarms_.emplace(std::pair(due, id), std::move(alarm));
    }
    changed_.notify_all();
    return id;
}

void SteadyClock::cancel(AlarmId id) {
    Alarm removed;
    std::unique_lock lock(mutex_);
    for (auto it = alarms_.begin(); it != alarms_.end(); ++it) {
        if (it->first.second == id) {
            removed = std::move(it->second);
            alarms_.erase(it);
            break;
        }
    }
    // An alarm being fired right now on the clock's thread cannot be taken back; wait until
    // it has handed its work on, unless this is that very alarm cancelling itself.
    if (std::this_thread::get_id() != thread_.get_id())
        changed_.wait(lock, [&] { return firing_ != id; });
    lock.unlock();
}

void SteadyClock::run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (alarms_.empty()) {
            changed_.wait(lock);
            continue;
        }
        auto first = alarms_.begin();
        const Timestamp due = first->first.first;
        if (now() < due) {
            changed_.wait_until(lock, toSteady(due));
            continue;
        }
        Alarm alarm = std::move(first->second);
        firing_ = first->first.second;
        alarms_.erase(first);
        lock.unlock();
        alarm();
        alarm = nullptr;
        lock.lock();
        firing_ = 0;
        changed_.notify_all();
    }
}

}  // namespace murmurline
