// The recorder, the device list and the level monitor against a real PulseAudio server, on
// real threads and the machine's clock. Each test makes its own sources.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "Audio/AudioInputDeviceManager.h"
#include "Audio/AudioSampleLoader.h"
#include "Audio/MicrophoneLevelMonitor.h"
#include "Audio/MicrophoneRecorder.h"
#include "Concurrency/CallAndWait.h"
#include "Concurrency/JoinHandle.h"
#include "Concurrency/SteadyClock.h"
#include "Concurrency/Strand.h"
#include "Concurrency/ThreadPool.h"
#include "Platform/Linux/LinuxTemporaryFolders.h"
#include "Platform/Linux/PulseAudioCaptureDevice.h"
#include "Platform/Linux/PulseAudioConnection.h"
#include "Platform/Linux/PulseAudioDeviceList.h"
#include "Platform/Linux/PulseAudioInputLevelTap.h"
#include "Platform/Linux/PulseAudioPermissions.h"
#include "Platform/Linux/SndfileAudioFiles.h"
#include "Platform/Linux/SoxrResampler.h"
#include "Support/BlockingWait.h"
#include "Support/PulseAudioTestServer.h"
#include "Support/RecordingSystemLog.h"
#include "Base/Logger.h"
#include "Base/RandomIdSource.h"

namespace murmurline {
namespace {

using namespace std::chrono_literals;

constexpr const char* defaultMicrophone = "murmurline_default_mic";

class PulseAudioFixture : public ::testing::Test {
protected:
    void SetUp() override {
        if (!PulseAudioTestServer::ensureRunning()) FAIL() << PulseAudioTestServer::problem();
        connection = std::make_shared<PulseAudioConnection>();
    }
    std::shared_ptr<PulseAudioConnection> connection;
    TemporaryFolder folder;
};

// A recorder wired as the application wires it: strands on a pool, the steady clock, and a
// main strand whose events the test waits for.
class RecorderOnPulseAudio : public PulseAudioFixture {
protected:
    void SetUp() override {
        PulseAudioFixture::SetUp();
        previousLog_ = Logger::installDestination(log);
        devices = std::make_unique<PulseAudioCaptureDevice>(connection);
        permissions = std::make_unique<PulseAudioPermissions>(connection);
        const char* tmp = std::getenv("TMPDIR");
        savedTmpdir_ = tmp ? std::optional<std::string>(tmp) : std::nullopt;
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        savedRuntime_ = runtime ? std::optional<std::string>(runtime) : std::nullopt;
        setenv("TMPDIR", folder.path().c_str(), 1);
        setenv("XDG_RUNTIME_DIR", folder.path().c_str(), 1);
        recorder = std::make_unique<MicrophoneRecorder>(
            CaptureSession::Environment{
                devices.get(), &files, &resampler, &clock, &pool,
                [this](const std::string&) { return std::make_unique<Strand>(pool); },
                &RandomIdSource::makeUUIDString, &temporaryFolders},
            *permissions, main);
    }
    void TearDown() override {
        if (recorder) {
            std::weak_ptr<CaptureSession> session;
            callAndWait(main, [&] {
                session = recorder->session();
                recorder->cancel();
                recorder.reset();
            });
            // An abandoned capture finishes its teardown on the pool; the pool must outlive
            // it, or the capture's queued steps (which hold it) are dropped with the pool.
            EXPECT_TRUE(eventually([&] { return session.expired(); }, {.pause = 0ms}))
                << "an abandoned capture is released after its teardown";
        }
        Logger::installDestination(previousLog_);
        if (savedTmpdir_) setenv("TMPDIR", savedTmpdir_->c_str(), 1);
        else unsetenv("TMPDIR");
        if (savedRuntime_) setenv("XDG_RUNTIME_DIR", savedRuntime_->c_str(), 1);
        else unsetenv("XDG_RUNTIME_DIR");
    }

    void start(const std::string& device) {
        callAndWait(main, [&] {
            recorder->startWhenAuthorized(
                device,
                [this](const AudioPCMBuffer& buffer) {
                    std::lock_guard guard(mutex);
                    const auto samples = buffer.floatChannelData(0);
                    handed.insert(handed.end(), samples.begin(), samples.begin() + buffer.frameLength());
                },
                [this](const MicrophoneRecorderEvent& event) {
                    std::lock_guard guard(mutex);
                    events.push_back(event);
                    changed.notify_all();
                });
        });
    }

    AudioRecording stop() {
        std::optional<AudioRecording> result;
        callAndWait(main, [&] { stopping_ = spawn(main, stopAndTell(this, &result)); });
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, 10s, [&] { return result.has_value(); }));
        return result.value_or(AudioRecording{});
    }

    static Task<void> stopAndTell(RecorderOnPulseAudio* self, std::optional<AudioRecording>* result) {
        AudioRecording recording = co_await self->recorder->stop();
        std::lock_guard guard(self->mutex);
        *result = std::move(recording);
        self->changed.notify_all();
    }

    // Waits for the events to satisfy `predicate`; false after `limit`.
    template <class Predicate>
    bool waitFor(Predicate predicate, std::chrono::milliseconds limit = 15s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return predicate(events); });
    }

    static auto has(const MicrophoneRecorderEvent& wanted) {
        return [wanted](const std::vector<MicrophoneRecorderEvent>& events) {
            return std::find(events.begin(), events.end(), wanted) != events.end();
        };
    }
    template <class Kind>
    static auto hasKind() {
        return [](const std::vector<MicrophoneRecorderEvent>& events) {
            return std::any_of(events.begin(), events.end(), [](const MicrophoneRecorderEvent& e) {
                return std::holds_alternative<Kind>(e.value);
            });
        };
    }

    bool logged(const std::string& message) const {
        for (const auto& line : log->lines())
            if (line.message == message) return true;
        return false;
    }

    // In this order, so that the pool has finished every job of the captures before what
    // those jobs use goes away.
    std::shared_ptr<RecordingSystemLog> log = std::make_shared<RecordingSystemLog>();
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<MicrophoneRecorderEvent> events;
    std::vector<float> handed;
    JoinHandle<void> stopping_;
    std::optional<std::string> savedTmpdir_;
    std::optional<std::string> savedRuntime_;
    std::shared_ptr<SystemLog> previousLog_;
    LinuxTemporaryFolders temporaryFolders{folder.path()};
    SteadyClock clock;
    SndfileAudioFiles files;
    SoxrResampler resampler;
    std::unique_ptr<PulseAudioCaptureDevice> devices;
    std::unique_ptr<PulseAudioPermissions> permissions;
    ThreadPool pool{6};
    Strand main{pool};
    std::unique_ptr<MicrophoneRecorder> recorder;
};

TEST_F(RecorderOnPulseAudio, RecordsSpeechIntoAFileThatReadsBackAsCaptured) {
    VirtualMicrophone microphone("Speech Microphone");
    const auto phrase = SpokenPhrase::make(folder.path(), "The quick brown fox jumps over the lazy dog.");
    start(microphone.sourceName());
    ASSERT_TRUE(waitFor(hasKind<MicrophoneRecorderEvent::FirstBuffer>()));
    {
        std::lock_guard guard(mutex);
        EXPECT_EQ(events.front(), MicrophoneRecorderEvent::started("Speech Microphone", 16000, 1, 1));
    }
    // While it is recorded, the file is in the runtime folder and the user's alone.
    std::filesystem::path recordingFile;
    callAndWait(main, [&] { recordingFile = recorder->session()->fileURL(); });
    EXPECT_EQ(recordingFile.parent_path(), folder.path());
    EXPECT_EQ(std::filesystem::status(recordingFile).permissions(), std::filesystem::perms(0600));
    struct stat status {};
    ASSERT_EQ(::stat(recordingFile.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, ::geteuid());
    microphone.play(phrase.file);
    const AudioRecording recording = stop();

    EXPECT_TRUE(recording.isComplete);
    EXPECT_GE(recording.duration, phrase.duration);
    EXPECT_LT(recording.duration, phrase.duration + 2.0) << "start-up and stop add little";
    const std::vector<float> loaded = AudioSampleLoader::loadMono16k(files, resampler, recording.fileURL);
    std::lock_guard guard(mutex);
    EXPECT_EQ(loaded.size(), static_cast<std::size_t>(std::llround(recording.duration * 16000)));
    EXPECT_EQ(loaded, handed) << "the file holds exactly what the consumer was handed";
    double energy = 0;
    for (float sample : loaded) energy += sample * sample;
    EXPECT_GT(std::sqrt(energy / loaded.size()), 0.01) << "speech was recorded";
    std::filesystem::remove(recording.fileURL);
}

TEST_F(RecorderOnPulseAudio, SilentMicrophoneIsRebuiltOnceThenFails) {
    VirtualMicrophone microphone("Muted Microphone");
    start(microphone.sourceName());
    ASSERT_TRUE(waitFor(has(MicrophoneRecorderEvent::recovered(1)), 8s));
    EXPECT_TRUE(logged("Rebuilding microphone capture (digital silence for 4.0 s)"));
    ASSERT_TRUE(waitFor(hasKind<MicrophoneRecorderEvent::Failed>(), 8s));
    std::lock_guard guard(mutex);
    EXPECT_EQ(events.back(), MicrophoneRecorderEvent::failed(
                                 "The microphone is delivering only silence. Check that it isn't muted."));
    EXPECT_TRUE(std::filesystem::is_empty(folder.path())) << "the failed recording's file is gone";
}

TEST_F(RecorderOnPulseAudio, StalledMicrophoneIsRebuilt) {
    StalledMicrophone microphone("Stalled Microphone");
    start(microphone.sourceName());
    ASSERT_TRUE(waitFor(has(MicrophoneRecorderEvent::started("Stalled Microphone", 16000, 1, 1))));
    ASSERT_TRUE(waitFor(has(MicrophoneRecorderEvent::recovered(1)), 8s));
    EXPECT_TRUE(logged("Rebuilding microphone capture (no audio within 4.0 s)"));
    std::lock_guard guard(mutex);
    EXPECT_FALSE(hasKind<MicrophoneRecorderEvent::FirstBuffer>()(events));
}

TEST_F(RecorderOnPulseAudio, UnpluggedMicrophoneIsRebuiltOnTheDefaultInput) {
    VirtualMicrophone microphone("Unplugged Microphone");
    start(microphone.sourceName());
    ASSERT_TRUE(waitFor(hasKind<MicrophoneRecorderEvent::FirstBuffer>()));
    microphone.removeSource();
    ASSERT_TRUE(waitFor(has(MicrophoneRecorderEvent::recovered(1))));
    EXPECT_TRUE(logged("Rebuilding microphone capture (microphone disconnected)"));
    bool fellBack = false;
    for (const auto& line : log->lines())
        fellBack |= line.message.starts_with("Microphone started: Default-Microphone (murmurline_default_mic), attempt 1, rebuild 1");
    EXPECT_TRUE(fellBack);
    const AudioRecording recording = stop();
    EXPECT_TRUE(recording.isComplete);
    std::filesystem::remove(recording.fileURL);
}

TEST_F(PulseAudioFixture, DeviceListIsSortedAndKnowsTheDefaultInput) {
    VirtualMicrophone ten("Mic 10");
    VirtualMicrophone two("Mic 2");
    PulseAudioDeviceList system(connection);
    const auto devices = AudioInputDeviceManager::availableDevices(system);
    std::vector<std::string> ours;
    for (const auto& device : devices) {
        EXPECT_FALSE(device.id.ends_with(".monitor")) << device.id;
        if (device.id == ten.sourceName() || device.id == two.sourceName()) ours.push_back(device.name);
    }
    EXPECT_EQ(ours, (std::vector<std::string>{"Mic 2", "Mic 10"}));
    for (std::size_t i = 1; i < devices.size(); ++i)
        EXPECT_FALSE(AudioInputDeviceManager::precedes(devices[i].name, devices[i - 1].name));

    const auto defaultDevice = AudioInputDeviceManager::defaultInputDevice(system);
    ASSERT_TRUE(defaultDevice);
    EXPECT_EQ(defaultDevice->id, defaultMicrophone);
    EXPECT_EQ(defaultDevice->name, "Default-Microphone");
    EXPECT_EQ(defaultDevice->transportType, AudioDeviceList::transportTypeVirtual);
    EXPECT_EQ(AudioInputDeviceManager::recordingDevice(system, "murmurline_gone")->id, defaultMicrophone);
    EXPECT_EQ(AudioInputDeviceManager::recordingDevice(system, two.sourceName())->name, "Mic 2");
}

TEST_F(PulseAudioFixture, LevelMonitorReadsFullScaleAsOneAndSilenceAsZero) {
    VirtualMicrophone loud("Loud Microphone");
    VirtualMicrophone quiet("Quiet Microphone");
    const auto tone = folder.path() / "square.wav";
    ASSERT_EQ(Subprocess::run({"sox", "-n", "-r", "48000", "-c", "2", "-b", "16", tone.string(),
                               "synth", "20", "square", "500"})
                  .exitCode,
              0);
    const auto playing = loud.startPlaying(tone);

    PulseAudioDeviceList system(connection);
    for (const auto& [microphone, expected] :
         {std::pair{&loud, 1.0}, std::pair{&quiet, 0.0}}) {
        PulseAudioInputLevelTap engine(connection);
        MicrophoneLevelMonitor monitor(engine, system);
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<double> levels;
        monitor.start(microphone->sourceName(), [&](double level) {
            std::lock_guard guard(mutex);
            levels.push_back(level);
            changed.notify_all();
        });
        {
            std::unique_lock lock(mutex);
            // The first buffers may straddle the start of the tone.
            ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return levels.size() >= 20; }));
            EXPECT_NEAR(levels.back(), expected, 0.02) << microphone->sourceName();
        }
        monitor.stop();
    }
}

TEST_F(PulseAudioFixture, MicrophoneIsAuthorizedWhenTheServerAcceptsUs) {
    PulseAudioPermissions permissions(connection);
    EXPECT_EQ(permissions.microphoneAuthorizationStatus(), Permissions::AuthorizationStatus::authorized);

    const std::string server = std::getenv("PULSE_SERVER");
    setenv("PULSE_SERVER", (folder.path() / "nobody-listens").c_str(), 1);
    PulseAudioPermissions refused(std::make_shared<PulseAudioConnection>());
    EXPECT_EQ(refused.microphoneAuthorizationStatus(), Permissions::AuthorizationStatus::restricted);
    bool granted = true;
    refused.requestMicrophoneAccess([&](bool answer) { granted = answer; });
    EXPECT_FALSE(granted);
    setenv("PULSE_SERVER", server.c_str(), 1);
}

}  // namespace
}  // namespace murmurline
