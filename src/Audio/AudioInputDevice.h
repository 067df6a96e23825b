#pragma once

#include <cstdint>
#include <string>

namespace murmurline {

// An audio input device as menus show it and preferences store it.
struct AudioInputDevice {
    // The device's unique identifier: what "selectedInputDeviceUID" stores.
    std::string id;
    std::string name;
    std::uint32_t audioObjectID = 0;
    // The transport type code; 0 when it cannot be read.
    std::uint32_t transportType = 0;

    friend bool operator==(const AudioInputDevice&, const AudioInputDevice&) = default;
};

}  // namespace murmurline
