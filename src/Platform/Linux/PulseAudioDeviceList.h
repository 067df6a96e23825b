#pragma once

#include <memory>

#include "Platform/AudioDeviceList.h"

namespace murmurline {

class PulseAudioConnection;

// `AudioDeviceList` on libpulse: one device per source, its object identifier the source's
// index, its unique identifier the source's name and its name the description. Monitors of
// sinks have no input: they replay what the machine plays, they do not record.
class PulseAudioDeviceList final : public AudioDeviceList {
public:
    explicit PulseAudioDeviceList(std::shared_ptr<PulseAudioConnection> connection);

    std::vector<Device> devices() override;
    std::optional<std::uint32_t> defaultInputDeviceID() override;

private:
    std::shared_ptr<PulseAudioConnection> connection_;
};

}  // namespace murmurline
