#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Platform/AudioPCMBuffer.h"

namespace murmurline {

// The system's microphone capture: finds an input device and runs a capture of it that
// delivers buffers as they are recorded, in the device's own format (32-bit float, any rate,
// any channel count; the caller converts).
class AudioCaptureDevice {
public:
    // An input device as the capture knows it.
    struct Device {
        std::string uniqueID;
        std::string localizedName;
    };

    // Why a device could not be opened or a capture could not be set up; `what()` is the
    // system's description, for the log.
    class Error : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // What a running capture reports. Every callback arrives on a thread of the audio system
    // and must return quickly: the capture's own recording waits for it. Buffers are
    // interleaved 32-bit float in the device's format, handed over to keep.
    struct Callbacks {
        std::function<void(AudioPCMBuffer buffer)> onBuffer;
        // The capture failed while running; the text is the system's description.
        std::function<void(std::string_view description)> onRuntimeError;
        // The device went away.
        std::function<void()> onDeviceDisconnected;
    };

    // One capture of one device. Destroying it stops it; no callback runs after the
    // destructor returns.
    class Capture {
    public:
        virtual ~Capture() = default;
        // Blocks until the audio system has started the capture or given up; true when it
        // runs. May block for a long time on a device that hangs.
        virtual bool startRunning() = 0;
        virtual bool isRunning() const = 0;
        virtual void stopRunning() = 0;
    };

    virtual ~AudioCaptureDevice() = default;

    // The connected input device with this unique identifier, if there is one.
    virtual std::optional<Device> device(std::string_view uniqueID) = 0;
    // The system's default input device, if there is one.
    virtual std::optional<Device> defaultDevice() = 0;
    // Prepares a capture of `device`; throws `Error` when the device cannot be opened.
    virtual std::unique_ptr<Capture> makeCapture(const Device& device, Callbacks callbacks) = 0;
};

}  // namespace murmurline
