#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "Audio/MicrophoneRecorder.h"
#include "Concurrency/JoinHandle.h"
#include "Platform/Linux/LinuxTemporaryFolders.h"
#include "Platform/Linux/SoxrResampler.h"
#include "Support/FakeAudioCaptureDevice.h"
#include "Support/FakeAudioFiles.h"
#include "Support/FakePermissions.h"
#include "Support/ManualRuntime.h"
#include "Support/RecordingSystemLog.h"
#include "Support/TemporaryFolder.h"
#include "Base/Logger.h"

namespace murmurline {

using namespace std::chrono_literals;

// A recorder over a scripted microphone, on manual loops and a manual clock, writing its
// files into a private temporary directory and its log into memory.
class RecorderFixture : public ::testing::Test {
public:
    RecorderFixture() {
        for (const char* name : {"TMPDIR", "XDG_RUNTIME_DIR"}) {
            const char* value = std::getenv(name);
            savedEnvironment_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
        // Recordings go to the runtime folder first; both are this test's own.
        setenv("TMPDIR", folder.path().c_str(), 1);
        setenv("XDG_RUNTIME_DIR", folder.path().c_str(), 1);
        previousLog_ = Logger::installDestination(log);
        devices.connect({"built-in", "Built-in Microphone"});
        devices.connect({"usb-mic", "USB Microphone"});
        devices.setDefault("built-in");
    }
    ~RecorderFixture() override {
        Logger::installDestination(previousLog_);
        for (const auto& [name, value] : savedEnvironment_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }

    CaptureSession::Environment environment() {
        return {&devices,
                &files,
                &resampler,
                &runtime.clock,
                &runtime.timeout,
                [this](const std::string& label) {
                    labels.push_back(label);
                    return runtime.makeSerialQueue(label);
                },
                [this] { return fmt::format("00000000-0000-4000-8000-{:012}", ++uuids_); },
                &temporaryFolders};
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

    JoinHandle<AudioRecording> stop() { return spawn(runtime.mainLoop, recorder.stop()); }

    // Lets time pass while the running device delivers 0.1 s buffers of `value`.
    void speak(Duration duration, float value = 0.25f) {
        runtime.advance(duration, 100ms, [this, value] {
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
    ManualRuntime runtime;
    FakeAudioCaptureDevice devices;
    FakeAudioFiles files;
    // Never the machine's /tmp, where another test's recording may be running.
    LinuxTemporaryFolders temporaryFolders{folder.path()};
    SoxrResampler resampler;
    FakePermissions permissions;
    std::vector<std::string> labels;
    MicrophoneRecorder recorder{environment(), permissions, runtime.mainLoop};
    std::vector<MicrophoneRecorderEvent> events;
    std::vector<float> handed;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> savedEnvironment_;
    std::shared_ptr<SystemLog> previousLog_;
    int uuids_ = 0;
};

}  // namespace murmurline
