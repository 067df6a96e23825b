#pragma once

#include "Concurrency/SequenceChecker.h"

#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace murmurline {

// While it lives, a failed main-thread check is recorded here (where it failed) instead of
// ending the test program.
class OffSequenceCalls {
public:
    // Whether this build checks at all; the release builds compile the checks out.
    static constexpr bool checked =
#if MURMURLINE_SEQUENCE_CHECKS
        true;
#else
        false;
#endif

    OffSequenceCalls() { previous_ = SequenceChecker::setFailureHandler(&record); }
    ~OffSequenceCalls() {
        SequenceChecker::setFailureHandler(previous_);
        std::lock_guard lock(mutex());
        placesStore().clear();
    }
    OffSequenceCalls(const OffSequenceCalls&) = delete;
    OffSequenceCalls& operator=(const OffSequenceCalls&) = delete;

    // The "file:line" of every failed check so far, in order.
    std::vector<std::string> places() const {
        std::lock_guard lock(mutex());
        return placesStore();
    }

    // Runs `call` on a thread of its own and waits for it.
    template <class Call>
    static void onAnotherThread(Call call) {
        std::thread other(std::move(call));
        other.join();
    }

private:
    static void record(const char* file, int line) {
        std::lock_guard lock(mutex());
        placesStore().push_back(std::string(file) + ":" + std::to_string(line));
    }
    static std::mutex& mutex() {
        static std::mutex instance;
        return instance;
    }
    static std::vector<std::string>& placesStore() {
        static std::vector<std::string> instance;
        return instance;
    }

    SequenceChecker::FailureHandler previous_ = nullptr;
};

}  // namespace murmurline
