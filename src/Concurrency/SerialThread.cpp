#include "Concurrency/SerialThread.h"

#include "Concurrency/UnrunJobs.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace murmurline {

struct SerialThread::State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Job> jobs;
    bool stopping = false;
    std::thread::id threadId;
};

void SerialThread::work(const std::shared_ptr<State>& state) {
    for (;;) {
        Executor::Job job;
        {
            std::unique_lock lock(state->mutex);
            state->wake.wait(lock, [&] { return state->stopping || !state->jobs.empty(); });
            if (state->stopping) break;
            job = std::move(state->jobs.front());
            state->jobs.pop_front();
        }
        job();
    }
    destroyUnrunJobs(state->mutex, state->jobs);
}

SerialThread::SerialThread(std::string label)
    : label_(std::move(label)), state_(std::make_shared<State>()) {
    std::lock_guard lock(state_->mutex);
    std::thread thread([state = state_] { work(state); });
    state_->threadId = thread.get_id();
    thread.detach();
}

SerialThread::~SerialThread() {
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    state_->wake.notify_all();
}

void SerialThread::post(Job job) {
    // The queue's own job may destroy this executor as soon as the job is queued.
    const std::shared_ptr<State> state = state_;
    {
        std::lock_guard lock(state->mutex);
        if (state->stopping) return;
        state->jobs.push_back(std::move(job));
    }
    state->wake.notify_one();
}

bool SerialThread::runsInCurrentThread() const {
    std::lock_guard lock(state_->mutex);
    return state_->threadId == std::this_thread::get_id();
}

}  // namespace murmurline
