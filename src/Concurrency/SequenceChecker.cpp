#include "Concurrency/SequenceChecker.h"

#include "Concurrency/Strand.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace murmurline {
namespace {

void abortOffSequence(const char* file, int line) {
    std::fprintf(stderr, "%s:%d: a main-thread operation was called on another thread\n", file, line);
    std::fflush(stderr);
    std::abort();
}

std::atomic<SequenceChecker::FailureHandler> failureHandler{&abortOffSequence};

}  // namespace

bool SequenceChecker::calledOnValidSequence() const {
    const void* strand = Strand::current();
    const std::thread::id thread = std::this_thread::get_id();
    std::lock_guard lock(mutex_);
    if (!bound_) {
        bound_ = true;
        strand_ = strand;
        thread_ = thread;
    }
    return strand_ ? strand == strand_ : thread == thread_;
}

void SequenceChecker::detach() {
    std::lock_guard lock(mutex_);
    bound_ = false;
}

void SequenceChecker::check(const char* file, int line) const {
    if (!calledOnValidSequence()) failureHandler.load(std::memory_order_acquire)(file, line);
}

SequenceChecker::FailureHandler SequenceChecker::setFailureHandler(FailureHandler handler) {
    return failureHandler.exchange(handler ? handler : &abortOffSequence, std::memory_order_acq_rel);
}

}  // namespace murmurline
