#include "Audio/AudioInputDeviceManager.h"

#include <algorithm>

#include "Models/MurmurlineError.h"

namespace murmurline {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
char folded(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// -1, 0 or 1. Runs of digits compare by value (then by length, so "02" follows "2"),
// everything else character by character without regard to ASCII case.
int compareNames(std::string_view a, std::string_view b) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            std::size_t endA = i;
            std::size_t endB = j;
            while (endA < a.size() && isDigit(a[endA])) ++endA;
            while (endB < b.size() && isDigit(b[endB])) ++endB;
            std::size_t startA = i;
            std::size_t startB = j;
            while (startA + 1 < endA && a[startA] == '0') ++startA;
            while (startB + 1 < endB && b[startB] == '0') ++startB;
            const std::string_view digitsA = a.substr(startA, endA - startA);
            const std::string_view digitsB = b.substr(startB, endB - startB);
            if (digitsA.size() != digitsB.size()) return digitsA.size() < digitsB.size() ? -1 : 1;
            if (const int order = digitsA.compare(digitsB); order != 0) return order < 0 ? -1 : 1;
            if (endA - i != endB - j) return endA - i < endB - j ? -1 : 1;
            i = endA;
            j = endB;
            continue;
        }
        const char x = folded(a[i]);
        const char y = folded(b[j]);
        if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y) ? -1 : 1;
        ++i;
        ++j;
    }
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

bool isBluetooth(std::uint32_t transportType) {
    return transportType == AudioDeviceList::transportTypeBluetooth ||
           transportType == AudioDeviceList::transportTypeBluetoothLE;
}

}  // namespace

bool AudioInputDeviceManager::precedes(std::string_view a, std::string_view b) {
    return compareNames(a, b) < 0;
}

std::vector<AudioInputDevice> AudioInputDeviceManager::availableDevices(AudioDeviceList& system) {
    std::vector<AudioInputDevice> devices;
    for (const auto& device : system.devices()) {
        if (!device.hasInput.value_or(false)) continue;
        if (!device.uniqueID || !device.name) continue;
        devices.push_back({*device.uniqueID, *device.name, device.objectID,
                           device.transportType.value_or(0)});
    }
    std::stable_sort(devices.begin(), devices.end(),
                     [](const AudioInputDevice& a, const AudioInputDevice& b) {
                         return precedes(a.name, b.name);
                     });
    return devices;
}

std::optional<AudioInputDevice> AudioInputDeviceManager::defaultInputDevice(AudioDeviceList& system) {
    const auto defaultID = system.defaultInputDeviceID();
    if (!defaultID || *defaultID == 0) return std::nullopt;
    for (auto& device : availableDevices(system))
        if (device.audioObjectID == *defaultID) return device;
    return std::nullopt;
}

std::optional<AudioInputDevice> AudioInputDeviceManager::recordingDevice(
    AudioDeviceList& system, const std::optional<std::string>& preferredDeviceUID) {
    if (preferredDeviceUID) {
        for (auto& device : availableDevices(system))
            if (device.id == *preferredDeviceUID) return device;
    }
    return defaultInputDevice(system);
}

std::optional<AudioInputDevice> AudioInputDeviceManager::configure(
    InputLevelTap& input, AudioDeviceList& system,
    const std::optional<std::string>& preferredDeviceUID) {
    const auto device = recordingDevice(system, preferredDeviceUID);
    if (!device) return std::nullopt;
    // Selecting a Bluetooth headset explicitly can switch it to its low-quality profile; as
    // the default input it is already where the input goes.
    const auto defaultDevice = defaultInputDevice(system);
    if (defaultDevice && isBluetooth(device->transportType) && *defaultDevice == *device)
        return device;
    if (!input.setCurrentDevice(device->audioObjectID))
        throw MurmurlineError::audioInputConfigurationFailed(device->name);
    return device;
}

}  // namespace murmurline
