#pragma once

#include "Platform/AudioDeviceList.h"

namespace murmurline {

class FakeAudioDeviceList final : public AudioDeviceList {
public:
    std::vector<Device> list;
    std::optional<std::uint32_t> defaultID;
    int queries = 0;

    std::vector<Device> devices() override {
        ++queries;
        return list;
    }
    std::optional<std::uint32_t> defaultInputDeviceID() override { return defaultID; }

    // A device with input and every property readable.
    static Device input(std::uint32_t objectID, std::string uniqueID, std::string name,
                        std::uint32_t transportType = transportTypeUSB) {
        return {objectID, true, std::move(uniqueID), std::move(name), transportType};
    }
};

}  // namespace murmurline
