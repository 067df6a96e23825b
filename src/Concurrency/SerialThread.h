#pragma once

#include "Concurrency/Executor.h"

#include <memory>
#include <string>

namespace murmurline {

// A serial executor with a thread of its own: what a recording's capture queues run on, so
// that a device call that blocks (an audio server that never answers a start) holds only
// that capture's thread and never a worker that recognition or polishing waits for.
//
// Destroying it drops the jobs that never ran and returns without waiting: the job running
// then finishes on the thread, which ends after it. So it may be destroyed from one of its
// own jobs, where a capture's last reference often goes.
class SerialThread final : public Executor {
public:
    explicit SerialThread(std::string label);
    SerialThread(const SerialThread&) = delete;
    SerialThread& operator=(const SerialThread&) = delete;
    ~SerialThread() override;

    void post(Job job) override;
    bool runsInCurrentThread() const override;

    const std::string& label() const { return label_; }

private:
    struct State;
    static void work(const std::shared_ptr<State>& state);

    std::string label_;
    std::shared_ptr<State> state_;
};

}  // namespace murmurline
