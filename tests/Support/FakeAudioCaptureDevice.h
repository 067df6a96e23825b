#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/AudioCaptureDevice.h"

namespace murmurline {

// A scripted microphone system: the tests say which devices are connected, how opening and
// starting behave, and push buffers, runtime errors and disconnections into the running
// capture. Single-threaded, like the manual loop that drives it.
class FakeAudioCaptureDevice final : public AudioCaptureDevice {
public:
    class FakeCapture;

    // What the next captures do.
    struct Script {
        // Captures that fail to open before one opens.
        int failingOpens = 0;
        // Captures whose start returns "not running" before one starts.
        int failingStarts = 0;
        // Runs inside the start call, before it returns: a test blocks the start here by
        // moving the clock and running the other queues.
        std::function<void()> duringStart;
        // Runs inside the next open, before it returns: a test blocks the open here.
        std::function<void()> duringOpen;
    };

    void connect(Device device) { devices_.push_back(std::move(device)); }
    void disconnectAll() { devices_.clear(); }
    void setDefault(std::optional<std::string> uniqueID) { default_ = std::move(uniqueID); }
    Script& script() { return script_; }

    std::optional<Device> device(std::string_view uniqueID) override;
    std::optional<Device> defaultDevice() override;
    std::unique_ptr<Capture> makeCapture(const Device& device, Callbacks callbacks) override;

    // The capture that is running now, if any.
    FakeCapture* running() const;
    int opened() const { return opened_; }
    int startCalls() const { return startCalls_; }
    const std::vector<std::string>& openedDevices() const { return openedDevices_; }

    class FakeCapture final : public Capture {
    public:
        FakeCapture(FakeAudioCaptureDevice& owner, Callbacks callbacks, bool startFails);
        ~FakeCapture() override;

        bool startRunning() override;
        bool isRunning() const override { return running_; }
        void stopRunning() override { running_ = false; }

        // Delivers a buffer of `frames` frames at `rate` Hz, every sample `value`, in
        // `channels` interleaved channels.
        void push(std::uint32_t frames, float value, double rate = 16000,
                  std::uint32_t channels = 1);
        void push(AudioPCMBuffer buffer);
        void raiseRuntimeError(std::string_view description) { callbacks_.onRuntimeError(description); }
        void disconnect() { callbacks_.onDeviceDisconnected(); }

    private:
        FakeAudioCaptureDevice& owner_;
        Callbacks callbacks_;
        bool startFails_;
        bool running_ = false;
    };

private:
    std::vector<Device> devices_;
    std::optional<std::string> default_;
    Script script_;
    std::vector<FakeCapture*> live_;
    int opened_ = 0;
    int startCalls_ = 0;
    std::vector<std::string> openedDevices_;
};

}  // namespace murmurline
