#pragma once

#include <cstdint>

namespace murmurline {

// The index of a token in the model's vocabulary.
using TokenId = std::int32_t;

}  // namespace murmurline
