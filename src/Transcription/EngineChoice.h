#pragma once

namespace murmurline {

// The speech engine a runner operation uses. There is one.
enum class EngineChoice { parakeet };

}  // namespace murmurline
