#pragma once

#include "Concurrency/Clock.h"

#include <chrono>
#include <optional>

namespace murmurline {

// Notices a trigger-key release that never arrived as an event: during a hold, the key's
// hardware state must first be seen down, then read up for `releaseLossTimeout` without
// interruption. A keyboard that never reports the state therefore never ends a hold.
struct FnHoldReconciler {
    static constexpr Duration releaseLossTimeout = std::chrono::milliseconds(600);

    // The hardware state has been seen down during this hold.
    bool observedPhysicalPress = false;
    // When the hardware state was first seen up again.
    std::optional<Timestamp> releasedSince;

    // Takes one reading of the hardware state at `now`; true when the release counts as lost.
    bool observe(bool down, Timestamp now);

    friend bool operator==(const FnHoldReconciler&, const FnHoldReconciler&) = default;
};

}  // namespace murmurline
