#include "Concurrency/SystemWallClock.h"

namespace murmurline {

SystemWallClock::TimePoint SystemWallClock::now() const { return std::chrono::system_clock::now(); }

}  // namespace murmurline
