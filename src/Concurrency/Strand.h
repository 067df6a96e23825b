#pragma once

#include "Concurrency/Executor.h"

#include <memory>

namespace murmurline {

// A serial executor on top of another: its jobs run one at a time, in the order posted, on
// whatever threads the underlying executor uses. A service keeps one strand for its state;
// a coroutine that awaits gives the strand up until it is resumed, so the service's other
// operations run meanwhile.
//
// The underlying executor outlives the strand. Destroying the strand destroys its pending
// jobs without running them.
class Strand final : public Executor {
public:
    explicit Strand(Executor& underlying);
    Strand(const Strand&) = delete;
    Strand& operator=(const Strand&) = delete;
    ~Strand() override;

    void post(Job job) override;
    bool runsInCurrentThread() const override;

    // The strand whose job the calling thread is running (an identity, never dereferenced),
    // or null: a strand is one sequence whatever threads carry it.
    static const void* current();

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace murmurline
