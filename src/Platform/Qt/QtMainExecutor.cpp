#include "Platform/Qt/QtMainExecutor.h"

#include "Concurrency/UnrunJobs.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>

#include <utility>

namespace murmurline {

QtMainExecutor::QtMainExecutor(Clock& clock)
    : clock_(clock), guiThread_(std::this_thread::get_id()), receiver_(std::make_unique<QObject>()) {
    if (auto* application = QCoreApplication::instance())
        QObject::connect(application, &QCoreApplication::aboutToQuit, receiver_.get(), [this] { close(); });
}

QtMainExecutor::~QtMainExecutor() {
    close();
    // Deleting the receiver discards the turn requests still in Qt's queue.
    receiver_.reset();
}

void QtMainExecutor::post(Job job) {
    bool requestTurn = false;
    {
        std::lock_guard lock(mutex_);
        if (!closed_) {
            jobs_.push_back(std::move(job));
            requestTurn = !std::exchange(turnRequested_, true);
        }
    }
    // A dropped job dies here, outside the lock, since its destruction may post again.
    job = nullptr;
    if (requestTurn) QMetaObject::invokeMethod(receiver_.get(), [this] { runTurn(); }, Qt::QueuedConnection);
}

bool QtMainExecutor::runsInCurrentThread() const { return std::this_thread::get_id() == guiThread_; }

DelayedJob QtMainExecutor::after(Duration delay, Job job) { return runAfter(clock_, *this, delay, std::move(job)); }

void QtMainExecutor::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    destroyUnrunJobs(mutex_, jobs_);
}

bool QtMainExecutor::isClosed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

// Runs the jobs that were queued when the turn began; jobs they post wait for the next turn,
// so a job that keeps posting never starves Qt's own events.
void QtMainExecutor::runTurn() {
    std::size_t count;
    {
        std::lock_guard lock(mutex_);
        turnRequested_ = false;
        count = jobs_.size();
    }
    for (; count > 0; --count) {
        Job job;
        {
            std::lock_guard lock(mutex_);
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();
    }
}

}  // namespace murmurline
