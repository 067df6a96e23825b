#pragma once

#include <stdexcept>
#include <string>

namespace murmurline {

// The failure of a model runtime: a model file that cannot be read or does not hold what the
// engine needs, or a run that cannot proceed. The message names the file and, where one is at
// fault, the tensor, so that a broken download can be told from an unsupported model.
class InferenceError : public std::runtime_error {
public:
    explicit InferenceError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace murmurline
