#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string_view>

#include "Platform/AudioFormat.h"
#include "Platform/AudioPCMBuffer.h"

namespace murmurline {

// An audio engine's input: a device that can be selected, a tap that receives its buffers,
// and start and stop of the engine. Separate from any recording.
class InputLevelTap {
public:
    // The engine could not start; `what()` is the system's description, shown to the user.
    class StartError : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    using TapBlock = std::function<void(const AudioPCMBuffer&)>;

    virtual ~InputLevelTap() = default;

    // Points the input at the device with this object identifier; false when refused.
    virtual bool setCurrentDevice(std::uint32_t objectID) = 0;
    // The input's own format: the selected (or default) device's rate and channel count as
    // 32-bit float. Not valid when there is no input device.
    virtual AudioFormat inputFormat() = 0;
    // Installs the tap on the input; `block` runs on the engine's audio thread with buffers
    // of about `bufferSize` frames in the input format. One tap at a time.
    virtual void installTap(std::uint32_t bufferSize, TapBlock block) = 0;
    virtual void removeTap() = 0;
    // Prepares and starts the engine; throws `StartError` when it cannot.
    virtual void start() = 0;
    virtual void stop() = 0;
    // Releases what the engine holds, so that a later start begins afresh.
    virtual void reset() = 0;
};

}  // namespace murmurline
