#include "Platform/Linux/PulseAudioCaptureDevice.h"

#include <algorithm>
#include <cmath>

#include "Platform/Linux/PulseAudioConnection.h"
#include "Platform/Linux/PulseAudioRecordStream.h"

namespace murmurline {
namespace {

class PulseCapture final : public AudioCaptureDevice::Capture {
public:
    PulseCapture(std::shared_ptr<PulseAudioConnection> connection,
                 const PulseAudioConnection::Source& source,
                 AudioCaptureDevice::Callbacks callbacks)
        : callbacks_(std::move(callbacks)),
          format_{AudioFormat::CommonFormat::pcmFloat32, source.sampleRate, source.channels,
                  true},
          stream_(std::move(connection), source.name, source.sampleRate, source.channels,
                  static_cast<std::uint32_t>(std::lround(
                      source.sampleRate * PulseAudioCaptureDevice::bufferDuration)),
                  {[this](std::span<const float> samples) { deliver(samples); },
                   [this](bool disconnected, std::string_view description) {
                       if (disconnected) {
                           if (callbacks_.onDeviceDisconnected) callbacks_.onDeviceDisconnected();
                       } else if (callbacks_.onRuntimeError) {
                           callbacks_.onRuntimeError(description);
                       }
                   }}) {}

    bool startRunning() override { return stream_.start(); }
    bool isRunning() const override { return stream_.isRunning(); }
    void stopRunning() override { stream_.stop(); }

private:
    void deliver(std::span<const float> samples) {
        if (!callbacks_.onBuffer || samples.empty()) return;
        const auto frames = static_cast<std::uint32_t>(samples.size() / format_.channelCount);
        AudioPCMBuffer buffer(format_, frames);
        std::copy_n(samples.begin(), static_cast<std::size_t>(frames) * format_.channelCount,
                    buffer.floatChannelData(0).begin());
        buffer.setFrameLength(frames);
        callbacks_.onBuffer(std::move(buffer));
    }

    AudioCaptureDevice::Callbacks callbacks_;
    AudioFormat format_;
    PulseAudioRecordStream stream_;
};

std::optional<AudioCaptureDevice::Device> asDevice(
    const std::optional<PulseAudioConnection::Source>& source) {
    if (!source || source->isMonitor || source->channels == 0) return std::nullopt;
    return AudioCaptureDevice::Device{source->name, source->description};
}

}  // namespace

PulseAudioCaptureDevice::PulseAudioCaptureDevice(std::shared_ptr<PulseAudioConnection> connection)
    : connection_(std::move(connection)) {}

std::optional<AudioCaptureDevice::Device> PulseAudioCaptureDevice::device(
    std::string_view uniqueID) {
    if (uniqueID.empty()) return std::nullopt;
    return asDevice(connection_->source(std::string(uniqueID)));
}

std::optional<AudioCaptureDevice::Device> PulseAudioCaptureDevice::defaultDevice() {
    const auto name = connection_->defaultSourceName();
    if (!name) return std::nullopt;
    return asDevice(connection_->source(*name));
}

std::unique_ptr<AudioCaptureDevice::Capture> PulseAudioCaptureDevice::makeCapture(
    const Device& device, Callbacks callbacks) {
    const auto source = connection_->source(device.uniqueID);
    if (!source) {
        throw Error(connection_->ensureConnected() ? "no such audio source"
                                                   : connection_->lastError());
    }
    return std::make_unique<PulseCapture>(connection_, *source, std::move(callbacks));
}

}  // namespace murmurline
