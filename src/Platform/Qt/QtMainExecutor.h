#pragma once

#include "Concurrency/Clock.h"
#include "Concurrency/DelayedJob.h"
#include "Concurrency/Executor.h"

#include <deque>
#include <memory>
#include <mutex>
#include <thread>

class QObject;

namespace murmurline {

// The main loop: jobs run on the Qt GUI thread, one per turn of its event loop, in the order
// posted. Created on the GUI thread once the Qt application exists and before any service,
// so every service can post to it from its own thread.
//
// Once the Qt loop is about to quit, or `close()` was called, no job runs any more: what is
// still queued and whatever is posted later is destroyed unrun, on the thread that holds it.
class QtMainExecutor final : public Executor {
public:
    explicit QtMainExecutor(Clock& clock);
    QtMainExecutor(const QtMainExecutor&) = delete;
    QtMainExecutor& operator=(const QtMainExecutor&) = delete;
    ~QtMainExecutor() override;

    void post(Job job) override;
    // True anywhere on the GUI thread, inside Qt's own signal handlers too: a service that
    // would wait for an answer from the main thread while the main thread asks it must not.
    bool runsInCurrentThread() const override;

    // A job to run on this loop once `delay` has passed on the system's one clock.
    [[nodiscard]] DelayedJob after(Duration delay, Job job);
    Clock& clock() const { return clock_; }

    void close();
    bool isClosed() const;

private:
    void runTurn();

    Clock& clock_;
    const std::thread::id guiThread_;
    std::unique_ptr<QObject> receiver_;
    mutable std::mutex mutex_;
    std::deque<Job> jobs_;
    bool turnRequested_ = false;
    bool closed_ = false;
};

}  // namespace murmurline
