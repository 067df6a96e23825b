#pragma once

#include <mutex>
#include <thread>

namespace murmurline {

// Checks that a main-thread object is only used on one sequence: in the application the
// thread of the main executor, in the tests the test's own thread or the strand that stands
// in for the main loop. It binds to the sequence of its first check (the strand whose job is
// running then, else the thread); `detach` lets an object built elsewhere bind where it is
// used next.
//
// Used through the macros below, which the builds the tests run (every build type but
// Release and MinSizeRel, and every sanitizer build) compile in and the release builds
// compile out, object layout included:
//
//     class Controller {
//     public:
//         void start() {
//             MURMURLINE_CHECK_SEQUENCE(sequence_);
//             ...
//         }
//     private:
//         MURMURLINE_SEQUENCE_CHECKER(sequence_);
//     };
class SequenceChecker {
public:
    // What a failed check calls: by default it says where on stderr and aborts.
    using FailureHandler = void (*)(const char* file, int line);

    SequenceChecker() = default;
    SequenceChecker(const SequenceChecker&) = delete;
    SequenceChecker& operator=(const SequenceChecker&) = delete;

    // True on the bound sequence; the first call binds the caller's. Bound to a thread, any
    // strand's job on that thread is on it too.
    bool calledOnValidSequence() const;
    void detach();

    // Calls the failure handler when not `calledOnValidSequence()`.
    void check(const char* file, int line) const;

    // Installs `handler` (the default when null) and returns the one before: the tests record
    // failures instead of ending.
    static FailureHandler setFailureHandler(FailureHandler handler);

private:
    mutable std::mutex mutex_;
    mutable bool bound_ = false;
    mutable const void* strand_ = nullptr;
    mutable std::thread::id thread_;
};

}  // namespace murmurline

#if MURMURLINE_SEQUENCE_CHECKS
#define MURMURLINE_SEQUENCE_CHECKER(name) ::murmurline::SequenceChecker name
#define MURMURLINE_CHECK_SEQUENCE(name) (name).check(__FILE__, __LINE__)
#define MURMURLINE_DETACH_FROM_SEQUENCE(name) (name).detach()
#else
#define MURMURLINE_SEQUENCE_CHECKER(name) static_assert(true, "")
#define MURMURLINE_CHECK_SEQUENCE(name) ((void)0)
#define MURMURLINE_DETACH_FROM_SEQUENCE(name) ((void)0)
#endif
