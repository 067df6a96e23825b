#include "Audio/AudioInputDeviceManager.h"

#include <unicode/coll.h>
#include <unicode/locid.h>

#include <algorithm>
#include <memory>

#include "Models/MurmurlineError.h"

namespace murmurline {
namespace {

// The Finder-like order: the user's locale's collation, without regard to case, numbers by
// value ("Mic 2" before "Mic 10"), letters with accents beside their base letters ("Élan"
// before "Zoom"). Made once; comparing is safe from any thread.
const icu::Collator* nameCollator() {
    static const std::unique_ptr<icu::Collator> collator = [] {
        // The C and POSIX locales map to en_US_POSIX, whose collation is byte order with
        // upper case first; a user without a language setting gets the root order instead.
        icu::Locale locale = icu::Locale::getDefault();
        if (std::string_view(locale.getVariant()) == "POSIX") locale = icu::Locale::getRoot();
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::Collator> made(icu::Collator::createInstance(locale, status));
        if (U_FAILURE(status)) made.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
        if (!made) return made;
        status = U_ZERO_ERROR;
        made->setStrength(icu::Collator::SECONDARY);
        made->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
        return made;
    }();
    return collator.get();
}

bool isBluetooth(std::uint32_t transportType) {
    return transportType == AudioDeviceList::transportTypeBluetooth ||
           transportType == AudioDeviceList::transportTypeBluetoothLE;
}

}  // namespace

bool AudioInputDeviceManager::precedes(std::string_view a, std::string_view b) {
    const icu::Collator* collator = nameCollator();
    if (!collator) return a < b;
    UErrorCode status = U_ZERO_ERROR;
    const UCollationResult order = collator->compareUTF8(
        icu::StringPiece(a.data(), static_cast<std::int32_t>(a.size())),
        icu::StringPiece(b.data(), static_cast<std::int32_t>(b.size())), status);
    return U_SUCCESS(status) && order == UCOL_LESS;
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
