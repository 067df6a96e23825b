#pragma once

#include <mutex>

namespace murmurline {

// Decides which of two racing completions (a stop and its time-out) resumes the waiting
// caller: the first to claim it.
class OnceFlag {
public:
    bool claim() {
        std::lock_guard guard(lock_);
        if (claimed_) return false;
        claimed_ = true;
        return true;
    }

private:
    std::mutex lock_;
    bool claimed_ = false;
};

}  // namespace murmurline
