#pragma once

#include <optional>
#include <vector>

#include "Platform/InputLevelTap.h"

namespace murmurline {

// An engine input whose device choice, format and start outcome the test sets, and whose
// tap the test feeds by hand.
class FakeInputLevelTap final : public InputLevelTap {
public:
    AudioFormat format{AudioFormat::CommonFormat::pcmFloat32, 48000, 1, false};
    bool refuseDevice = false;
    std::optional<std::string> startFailure;

    std::vector<std::uint32_t> selectedDevices;
    std::optional<std::uint32_t> tapBufferSize;
    TapBlock tap;
    bool running = false;
    int starts = 0;
    int resets = 0;

    bool setCurrentDevice(std::uint32_t objectID) override {
        if (refuseDevice) return false;
        selectedDevices.push_back(objectID);
        return true;
    }
    AudioFormat inputFormat() override { return format; }
    void installTap(std::uint32_t bufferSize, TapBlock block) override {
        tapBufferSize = bufferSize;
        tap = std::move(block);
    }
    void removeTap() override {
        tapBufferSize.reset();
        tap = nullptr;
    }
    void start() override {
        ++starts;
        if (startFailure) throw StartError(*startFailure);
        running = true;
    }
    void stop() override { running = false; }
    void reset() override { ++resets; }

    void deliver(const AudioPCMBuffer& buffer) {
        if (tap) tap(buffer);
    }
};

}  // namespace murmurline
