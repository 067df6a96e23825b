#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace murmurline {

// The audio devices that the system knows, described as far as they can be read.
class AudioDeviceList {
public:
    // A property that could not be read is absent.
    struct Device {
        std::uint32_t objectID = 0;
        // Whether the device records: it has at least one input stream. Absent when that
        // could not be read.
        std::optional<bool> hasInput;
        std::optional<std::string> uniqueID;
        std::optional<std::string> name;
        std::optional<std::uint32_t> transportType;
    };

    // Transport type codes.
    static constexpr std::uint32_t transportTypeBuiltIn = 0x626c746e;      // 'bltn'
    static constexpr std::uint32_t transportTypeUSB = 0x75736220;          // 'usb '
    static constexpr std::uint32_t transportTypeBluetooth = 0x626c7565;    // 'blue'
    static constexpr std::uint32_t transportTypeBluetoothLE = 0x626c6561;  // 'blea'
    static constexpr std::uint32_t transportTypeVirtual = 0x76697274;      // 'virt'
    static constexpr std::uint32_t transportTypePCI = 0x70636920;          // 'pci '

    virtual ~AudioDeviceList() = default;

    // Every device in the system's order; empty when the query fails.
    virtual std::vector<Device> devices() = 0;
    // The object identifier of the default input device; absent when there is none or the
    // query fails.
    virtual std::optional<std::uint32_t> defaultInputDeviceID() = 0;
};

}  // namespace murmurline
