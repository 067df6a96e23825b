#include "Audio/MicrophoneLevelMonitor.h"

#include <cmath>

#include "Audio/AudioInputDeviceManager.h"
#include "Audio/CaptureSession.h"
#include "Audio/InputLevel.h"
#include "Models/MurmurlineError.h"

namespace murmurline {

MicrophoneLevelMonitor::MicrophoneLevelMonitor(InputLevelTap& engine, AudioDeviceList& devices)
    : engine_(engine), devices_(devices) {}

MicrophoneLevelMonitor::~MicrophoneLevelMonitor() { stop(); }

std::optional<double> MicrophoneLevelMonitor::level(const AudioPCMBuffer& buffer) {
    const std::uint32_t frames = buffer.frameLength();
    if (!buffer.hasFloatChannelData() || frames == 0) return std::nullopt;
    const auto samples = buffer.floatChannelData(0);
    const std::size_t stride = buffer.format().interleaved ? buffer.format().channelCount : 1;
    float sum = 0;
    for (std::uint32_t k = 0; k < frames; ++k) {
        const float sample = samples[k * stride];
        sum += sample * sample;
    }
    return InputLevel::fromRMS(std::sqrt(sum / static_cast<float>(frames)));
}

void MicrophoneLevelMonitor::start(const std::optional<std::string>& preferredDeviceUID,
                                   LevelHandler levelHandler) {
    if (isRunning_) return;
    AudioInputDeviceManager::configure(engine_, devices_, preferredDeviceUID);
    // Without any input device the input has no format, and a tap on it could never deliver.
    if (!engine_.inputFormat().isValid())
        throw MurmurlineError::microphoneUnavailable(std::string(CaptureSession::unavailableMessage));
    engine_.installTap(tapBufferSize, [handler = std::move(levelHandler)](const AudioPCMBuffer& buffer) {
        if (const auto value = level(buffer); value && handler) handler(*value);
    });
    try {
        engine_.start();
    } catch (...) {
        engine_.removeTap();
        throw;
    }
    isRunning_ = true;
}

void MicrophoneLevelMonitor::stop() {
    if (!isRunning_) return;
    engine_.removeTap();
    engine_.stop();
    engine_.reset();
    isRunning_ = false;
}

}  // namespace murmurline
