#pragma once

#include <stdexcept>
#include <string>

namespace murmurline {

// A tokenizer description that cannot be loaded: unreadable, malformed, or asking for a
// model, normalizer or pre-tokenizer this tokenizer does not implement.
class TokenizerError : public std::runtime_error {
public:
    explicit TokenizerError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace murmurline
