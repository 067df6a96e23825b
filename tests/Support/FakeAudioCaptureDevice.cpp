#include "Support/FakeAudioCaptureDevice.h"

#include <algorithm>
#include <utility>

namespace murmurline {

std::optional<AudioCaptureDevice::Device> FakeAudioCaptureDevice::device(std::string_view uniqueID) {
    for (const auto& device : devices_)
        if (device.uniqueID == uniqueID) return device;
    return std::nullopt;
}

std::optional<AudioCaptureDevice::Device> FakeAudioCaptureDevice::defaultDevice() {
    if (!default_) return std::nullopt;
    return device(*default_);
}

std::unique_ptr<AudioCaptureDevice::Capture> FakeAudioCaptureDevice::makeCapture(
    const Device& device, Callbacks callbacks) {
    if (auto during = std::exchange(script_.duringOpen, nullptr)) during();
    if (script_.failingOpens > 0) {
        --script_.failingOpens;
        throw Error("device is busy");
    }
    ++opened_;
    openedDevices_.push_back(device.uniqueID);
    const bool startFails = script_.failingStarts > 0;
    if (startFails) --script_.failingStarts;
    return std::make_unique<FakeCapture>(*this, std::move(callbacks), startFails);
}

FakeAudioCaptureDevice::FakeCapture* FakeAudioCaptureDevice::running() const {
    for (auto* capture : live_)
        if (capture->isRunning()) return capture;
    return nullptr;
}

FakeAudioCaptureDevice::FakeCapture::FakeCapture(FakeAudioCaptureDevice& owner, Callbacks callbacks,
                                                 bool startFails)
    : owner_(owner), callbacks_(std::move(callbacks)), startFails_(startFails) {
    owner_.live_.push_back(this);
}

FakeAudioCaptureDevice::FakeCapture::~FakeCapture() {
    auto& live = owner_.live_;
    live.erase(std::remove(live.begin(), live.end(), this), live.end());
}

bool FakeAudioCaptureDevice::FakeCapture::startRunning() {
    ++owner_.startCalls_;
    if (auto during = std::exchange(owner_.script_.duringStart, nullptr)) during();
    running_ = !startFails_;
    return running_;
}

void FakeAudioCaptureDevice::FakeCapture::push(std::uint32_t frames, float value, double rate,
                                               std::uint32_t channels) {
    AudioPCMBuffer buffer({AudioFormat::CommonFormat::pcmFloat32, rate, channels, true}, frames);
    auto samples = buffer.floatChannelData(0);
    std::fill(samples.begin(), samples.end(), value);
    buffer.setFrameLength(frames);
    push(std::move(buffer));
}

void FakeAudioCaptureDevice::FakeCapture::push(AudioPCMBuffer buffer) {
    callbacks_.onBuffer(std::move(buffer));
}

}  // namespace murmurline
