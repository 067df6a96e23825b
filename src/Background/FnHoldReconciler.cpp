/*
 * Turns successive key readings into a verdict: after a press was seen, up-readings at 0, 300 and
 * 600 ms give false, false, true.
 */
#include "Background/FnHoldReconciler.h"

namespace murmurline {

bool FnHoldReconciler::observe(bool down, Timestamp now) {
    if (down) {
        observedPhysicalPress = true;
        releasedSince.reset();
        return false;
    }
    if (!observedPhysicalPress) return false;
    if (!releasedSince) {
        releasedSince = now;
        return false;
    }
    return now - *releasedSince >= releaseLossTimeout;
}

}  // namespace murmurline
