#include "Concurrency/Strand.h"

#include <deque>
#include <mutex>
#include <utility>

namespace murmurline {

namespace {
thread_local const void* currentStrand = nullptr;
}

struct Strand::State : std::enable_shared_from_this<Strand::State> {
    explicit State(Executor& underlying) : underlying(underlying) {}

    // Runs the queued jobs one after another until the queue is empty. Only one drain is
    // scheduled or running at a time, which is what makes the strand serial.
    void drain() {
        const void* outer = currentStrand;
        currentStrand = this;
        for (;;) {
            Job job;
            {
                std::lock_guard lock(mutex);
                if (jobs.empty()) {
                    scheduled = false;
                    break;
                }
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            job();
        }
        currentStrand = outer;
    }

    Executor& underlying;
    std::mutex mutex;
    std::deque<Job> jobs;
    bool scheduled = false;
};

Strand::Strand(Executor& underlying) : state_(std::make_shared<State>(underlying)) {}

Strand::~Strand() {
    for (;;) {
        std::deque<Job> jobs;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->jobs.empty()) break;
            jobs.swap(state_->jobs);
        }
        jobs.clear();
    }
}

void Strand::post(Job job) {
    bool schedule = false;
    {
        std::lock_guard lock(state_->mutex);
        state_->jobs.push_back(std::move(job));
        if (!state_->scheduled) state_->scheduled = schedule = true;
    }
    if (schedule) state_->underlying.post([state = state_] { state->drain(); });
}

bool Strand::runsInCurrentThread() const { return currentStrand == state_.get(); }

const void* Strand::current() { return currentStrand; }

}  // namespace murmurline
