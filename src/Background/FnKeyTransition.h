#pragma once

#include "Concurrency/Timestamp.h"

namespace murmurline {

// A change of the trigger key's state, stamped with the key event's instant on the monotonic
// time line. The controller only ever subtracts two such instants.
struct FnKeyTransition {
    enum class Kind { pressed, released };

    Kind kind = Kind::pressed;
    Timestamp timestamp{};

    static FnKeyTransition pressed(Timestamp at) { return {Kind::pressed, at}; }
    static FnKeyTransition released(Timestamp at) { return {Kind::released, at}; }

    bool operator==(const FnKeyTransition&) const = default;
};

}  // namespace murmurline
