#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Audio/AudioInputDevice.h"
#include "Platform/AudioDeviceList.h"
#include "Platform/InputLevelTap.h"

namespace murmurline {

// The input devices the system knows: the list for the Microphone menu, the default input,
// a stored choice resolved to a device, and an engine input pointed at it. Stateless: every
// call asks the system afresh. Any thread.
struct AudioInputDeviceManager {
    // Devices with at least one input stream that can be fully described, sorted by name in
    // the Finder-like order (case-insensitive, numbers by value); equal names keep the
    // system's order.
    static std::vector<AudioInputDevice> availableDevices(AudioDeviceList& system);
    static std::optional<AudioInputDevice> defaultInputDevice(AudioDeviceList& system);
    // The listed device with exactly this identifier, else the default input device.
    static std::optional<AudioInputDevice> recordingDevice(
        AudioDeviceList& system, const std::optional<std::string>& preferredDeviceUID);
    // Points `input` at the recording device and returns it; none (and the input unchanged)
    // when there is no device. A Bluetooth headset that is already the default is left to
    // the default route. Throws `MurmurlineError::audioInputConfigurationFailed` with the
    // device's name when the input refuses it.
    static std::optional<AudioInputDevice> configure(
        InputLevelTap& input, AudioDeviceList& system,
        const std::optional<std::string>& preferredDeviceUID);

    // The Finder-like name order: true when `a` sorts before `b`.
    static bool precedes(std::string_view a, std::string_view b);
};

}  // namespace murmurline
