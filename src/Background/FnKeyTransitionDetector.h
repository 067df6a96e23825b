#pragma once

namespace murmurline {

// The trigger key's state as last reported, so that repeats and unchanged flags report nothing.
struct FnKeyTransitionDetector {
    bool wasPressed = false;
};

}  // namespace murmurline
