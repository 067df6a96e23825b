#pragma once

#include <memory>

#include "Platform/AudioCaptureDevice.h"

namespace murmurline {

class PulseAudioConnection;

// `AudioCaptureDevice` on libpulse: devices are the server's sources other than the monitors
// of its sinks (a unique identifier is the source's name, the localized name its
// description), and a capture is a record stream of 32-bit float in the source's own rate
// and channel count.
class PulseAudioCaptureDevice final : public AudioCaptureDevice {
public:
    explicit PulseAudioCaptureDevice(std::shared_ptr<PulseAudioConnection> connection);

    std::optional<Device> device(std::string_view uniqueID) override;
    std::optional<Device> defaultDevice() override;
    std::unique_ptr<Capture> makeCapture(const Device& device, Callbacks callbacks) override;

    // Frames per delivered buffer: 20 ms at the source's rate.
    static constexpr double bufferDuration = 0.02;

private:
    std::shared_ptr<PulseAudioConnection> connection_;
};

}  // namespace murmurline
