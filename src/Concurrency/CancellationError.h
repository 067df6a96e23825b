#pragma once

#include <exception>

namespace murmurline {

// Thrown where a task notices that it was asked to stop: by `checkCancellation()`, by a
// sleep, a channel receive or a join that the stop request woke. It is not a failure to
// show anyone; callers that catch everything should let it pass or drop it quietly.
class CancellationError : public std::exception {
public:
    const char* what() const noexcept override { return "The operation was cancelled."; }
};

}  // namespace murmurline
