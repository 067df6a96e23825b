#pragma once

namespace murmurline {

// An Escape press is being consumed, so its key-up must be consumed too, even when capture
// was switched off in between.
struct EscapeKeyCaptureDetector {
    bool isCapturingPress = false;
};

}  // namespace murmurline
