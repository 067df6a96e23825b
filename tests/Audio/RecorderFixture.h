#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "Audio/MicrophoneRecorder.h"
#include "Concurrency/JoinHandle.h"
#include "Platform/Linux/SoxrResampler.h"
#include "Support/FakeAudioCaptureDevice.h"
#include "Support/FakeAudioFiles.h"
#include "Support/FakePermissions.h"
#include "Support/ManualQueues.h"
#include "Support/RecordingSystemLog.h"
#include "Support/TemporaryFolder.h"
#include "System/Logger.h"

namespace murmurline {

using namespace std::chrono_literals;

// A recorder over a scripted microphone, on manual loops and a manual clock, writing its
// files into a private temporary directory and its log into memory.
class RecorderFixture : public ::testing::Test {
public:
    RecorderFixture() {
        const char* tmp = std::getenv("TMPDIR");
        savedTmpdir_ = tmp ? std::optional<std::string>(tmp) : std::nullopt;
        setenv("TMPDIR", folder.path().c_str(), 1);
        previousLog_ = Logger::installDestination(log);
        devices.connect({"built-in", "Built-in Microphone"});
        devices.connect({"usb-mic", "USB Microphone"});
        devices.setDefault("built-in");
    }
    ~RecorderFixture() override {
        Logger::installDestination(previousLog_);
        if (savedTmpdir_) setenv("TMPDIR", savedTmpdir_->c_str(), 1);
        else unsetenv("TMPDIR");
    }

    CaptureSession::Environment environment() {
        return {&devices, &files, &resampler, &queues.clock, &queues.timeout,
                [this](const std::string& label) {
                    labels.push_back(label);
                    return queues.makeSerialQueue(label);
                },
                [this] { return fmt::format("00000000-0000-4000-8000-{:012}", ++uuids_); }};
    }

    void start(std::optional<std::string> preferredDeviceUID = std::nullopt) {
        recorder.startWhenAuthorized(
            std::move(preferredDeviceUID),
            [this](const AudioPCMBuffer& buffer) {
                const auto samples = buffer.floatChannelData(0);
                handed.insert(handed.end(), samples.begin(), samples.begin() + buffer.frameLength());
            },
            [this](const MicrophoneRecorderEvent& event) { events.push_back(event); });
    }

    JoinHandle<AudioRecording> stop() { return spawn(queues.main, recorder.stop()); }

    // Lets time pass while the running device delivers 0.1 s buffers of `value`.
    void speak(Duration duration, float value = 0.25f) {
        queues.advance(duration, 100ms, [this, value] {
            if (auto* capture = devices.running()) capture->push(1600, value);
        });
    }

    std::vector<std::string> logLines() const {
        std::vector<std::string> lines;
        for (const auto& line : log->lines()) lines.push_back(line.message);
        return lines;
    }
    bool logged(const std::string& message) const {
        const auto lines = logLines();
        return std::find(lines.begin(), lines.end(), message) != lines.end();
    }

    std::vector<MicrophoneRecorderEvent> failures() const {
        std::vector<MicrophoneRecorderEvent> found;
        for (const auto& event : events)
            if (event.isFailed()) found.push_back(event);
        return found;
    }

    std::filesystem::path currentFile() const { return recorder.session()->fileURL(); }

    TemporaryFolder folder;
    std::shared_ptr<RecordingSystemLog> log = std::make_shared<RecordingSystemLog>();
    ManualQueues queues;
    FakeAudioCaptureDevice devices;
    FakeAudioFiles files;
    SoxrResampler resampler;
    FakePermissions permissions;
    std::vector<std::string> labels;
    MicrophoneRecorder recorder{environment(), permissions, queues.main};
    std::vector<MicrophoneRecorderEvent> events;
    std::vector<float> handed;

private:
    std::optional<std::string> savedTmpdir_;
    std::shared_ptr<SystemLog> previousLog_;
    int uuids_ = 0;
};

}  // namespace murmurline
