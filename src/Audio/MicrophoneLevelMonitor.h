#pragma once

#include <functional>
#include <optional>
#include <string>

#include "Platform/AudioDeviceList.h"
#include "Platform/AudioPCMBuffer.h"
#include "Platform/InputLevelTap.h"

namespace murmurline {

// Meters the preferred microphone's input level through an engine input tap, apart from any
// recording: the setup flow's microphone test. `start` and `stop` on the main thread; the
// level handler runs on the engine's audio thread and must hop to the main thread itself.
class MicrophoneLevelMonitor {
public:
    using LevelHandler = std::function<void(double level)>;

    static constexpr std::uint32_t tapBufferSize = 1024;

    MicrophoneLevelMonitor(InputLevelTap& engine, AudioDeviceList& devices);
    ~MicrophoneLevelMonitor();
    MicrophoneLevelMonitor(const MicrophoneLevelMonitor&) = delete;
    MicrophoneLevelMonitor& operator=(const MicrophoneLevelMonitor&) = delete;

    // Does nothing while running (the first handler stays). Throws
    // `MurmurlineError::audioInputConfigurationFailed` when the device cannot be selected,
    // `MurmurlineError::microphoneUnavailable` when there is no input at all, and the
    // engine's own `InputLevelTap::StartError` when it cannot start.
    void start(const std::optional<std::string>& preferredDeviceUID, LevelHandler levelHandler);
    void stop();
    bool isRunning() const { return isRunning_; }

    // The level of channel 0 of a tapped buffer; none for a buffer without float samples.
    static std::optional<double> level(const AudioPCMBuffer& buffer);

private:
    InputLevelTap& engine_;
    AudioDeviceList& devices_;
    bool isRunning_ = false;
};

}  // namespace murmurline
