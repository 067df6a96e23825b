#include "Platform/Linux/PulseAudioDeviceList.h"

#include "Platform/Linux/PulseAudioConnection.h"

namespace murmurline {
namespace {

std::optional<std::uint32_t> transportType(const PulseAudioConnection::Source& source) {
    if (source.api == "bluez" || source.bus == "bluetooth")
        return AudioDeviceList::transportTypeBluetooth;
    if (source.bus == "usb") return AudioDeviceList::transportTypeUSB;
    if (source.bus == "pci") return AudioDeviceList::transportTypePCI;
    if (source.bus.empty() && source.api.empty()) return AudioDeviceList::transportTypeVirtual;
    return std::nullopt;
}

}  // namespace

PulseAudioDeviceList::PulseAudioDeviceList(std::shared_ptr<PulseAudioConnection> connection)
    : connection_(std::move(connection)) {}

std::vector<AudioDeviceList::Device> PulseAudioDeviceList::devices() {
    const auto sources = connection_->sources();
    if (!sources) return {};
    std::vector<Device> devices;
    devices.reserve(sources->size());
    for (const auto& source : *sources) {
        Device device;
        device.objectID = source.index;
        device.hasInput = !source.isMonitor && source.channels > 0;
        if (!source.name.empty()) device.uniqueID = source.name;
        if (!source.description.empty()) device.name = source.description;
        device.transportType = transportType(source);
        devices.push_back(std::move(device));
    }
    return devices;
}

std::optional<std::uint32_t> PulseAudioDeviceList::defaultInputDeviceID() {
    const auto name = connection_->defaultSourceName();
    if (!name) return std::nullopt;
    const auto source = connection_->source(*name);
    if (!source) return std::nullopt;
    return source->index;
}

}  // namespace murmurline
