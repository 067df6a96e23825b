#include "Audio/CaptureSession.h"

#include "Audio/RecorderFixture.h"

namespace murmurline {
namespace {

using CaptureSessionTest = RecorderFixture;

TEST_F(CaptureSessionTest, PreferredDeviceIsUsedWhenConnectedAndTheDefaultOtherwise) {
    const struct {
        std::optional<std::string> preferred;
        const char* opened;
        const char* name;
    } cases[] = {
        {"usb-mic", "usb-mic", "USB Microphone"},
        {"unplugged-mic", "built-in", "Built-in Microphone"},
        {std::nullopt, "built-in", "Built-in Microphone"},
        {"", "built-in", "Built-in Microphone"},
    };
    for (const auto& c : cases) {
        events.clear();
        start(c.preferred);
        runtime.runUntilIdle();
        EXPECT_EQ(devices.openedDevices().back(), c.opened);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0], MicrophoneRecorderEvent::started(c.name, 16000, 1, 1));
        recorder.cancel();
        runtime.runUntilIdle();
    }
}

TEST_F(CaptureSessionTest, WithoutAnyMicrophoneGivesUpAfterTenAttemptsPointThreeSecondsApart) {
    devices.disconnectAll();
    start();
    const auto file = recorder.session()->fileURL();
    runtime.advance(2699ms);
    EXPECT_TRUE(failures().empty());
    runtime.advance(1ms);
    ASSERT_EQ(failures().size(), 1u);
    EXPECT_EQ(failures()[0], MicrophoneRecorderEvent::failed(
                                 "The microphone isn't available. Check that it is connected and "
                                 "selected, then try again."));
    EXPECT_TRUE(logged("Microphone start attempt 9 failed (no microphone available); retrying"));
    EXPECT_TRUE(logged("Microphone start gave up after 10 attempts (no microphone available)"));
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(CaptureSessionTest, FailedOpensAndStartsAreRetriedThenStart) {
    devices.script().failingOpens = 2;
    devices.script().failingStarts = 1;
    start();
    runtime.advance(900ms);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], MicrophoneRecorderEvent::started("Built-in Microphone", 16000, 1, 4));
    EXPECT_TRUE(logged("Microphone start attempt 1 failed (Built-in Microphone could not be opened: "
                       "device is busy); retrying"));
    EXPECT_TRUE(logged("Microphone start attempt 3 failed (Built-in Microphone did not start); retrying"));
    EXPECT_TRUE(logged("Microphone started: Built-in Microphone (built-in), attempt 4, rebuild 0"));
}

TEST_F(CaptureSessionTest, FileThatCannotBeCreatedFailsTheCapture) {
    files.failCreation = true;
    start();
    runtime.runUntilIdle();
    ASSERT_EQ(failures().size(), 1u);
    EXPECT_EQ(failures()[0], MicrophoneRecorderEvent::failed("The recording file could not be created."));
    EXPECT_TRUE(logged("Recording file could not be created: Permission denied"));
    EXPECT_EQ(devices.startCalls(), 0);
}

TEST_F(CaptureSessionTest, DigitalSilenceIsRebuiltOnceThenFails) {
    start();
    const auto file = recorder.session()->fileURL();
    speak(4s, 0.0f);
    EXPECT_TRUE(logged("Rebuilding microphone capture (digital silence for 4.0 s)"));
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2], MicrophoneRecorderEvent::recovered(1));
    EXPECT_TRUE(logged("Microphone started: Built-in Microphone (built-in), attempt 1, rebuild 1"));
    EXPECT_TRUE(std::filesystem::exists(file));

    speak(3900ms, 0.0f);
    EXPECT_TRUE(failures().empty());
    speak(200ms, 0.0f);
    ASSERT_EQ(failures().size(), 1u);
    EXPECT_EQ(failures()[0], MicrophoneRecorderEvent::failed(
                                 "The microphone is delivering only silence. Check that it isn't muted."));
    EXPECT_TRUE(logged("Microphone gave up after 2 rebuilds (digital silence for 4.0 s)"));
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_FALSE(recorder.session());
}

TEST_F(CaptureSessionTest, SilenceAfterARebuildForAnotherCauseFails) {
    start();
    runtime.runUntilIdle();
    devices.running()->disconnect();
    runtime.advance(300ms);
    ASSERT_EQ(events.back(), MicrophoneRecorderEvent::recovered(1));
    speak(4100ms, 0.0f);
    ASSERT_EQ(failures().size(), 1u);
    EXPECT_EQ(failures()[0], MicrophoneRecorderEvent::failed(
                                 "The microphone is delivering only silence. Check that it isn't muted."));
}

TEST_F(CaptureSessionTest, SoundAfterSilenceKeepsTheCaptureAlive) {
    start();
    speak(3s, 0.0f);
    speak(30s, 0.1f);
    speak(3s, 0.0f);
    EXPECT_TRUE(failures().empty());
    EXPECT_EQ(events.size(), 2u) << "started and first buffer only";
    EXPECT_TRUE(recorder.hasNonZeroAudio());
}

TEST_F(CaptureSessionTest, DeviceThatNeverDeliversIsRebuiltFourTimesThenFails) {
    start();
    runtime.advance(3999ms);
    EXPECT_EQ(devices.opened(), 1);
    runtime.advance(1ms);
    EXPECT_TRUE(logged("Rebuilding microphone capture (no audio within 4.0 s)"));
    runtime.advance(12s);
    EXPECT_EQ(devices.opened(), 5) << "the fourth rebuild restarts at 16 s";
    EXPECT_TRUE(failures().empty());
    runtime.advance(4s);
    EXPECT_EQ(devices.opened(), 5);
    ASSERT_EQ(failures().size(), 1u);
    EXPECT_EQ(failures()[0], MicrophoneRecorderEvent::failed(
                                 "The microphone stopped delivering audio. Check the device and try again."));
    EXPECT_TRUE(logged("Microphone gave up after 5 rebuilds (no audio within 4.0 s)"));
    const std::vector<MicrophoneRecorderEvent> expected = {
        MicrophoneRecorderEvent::started("Built-in Microphone", 16000, 1, 1),
        MicrophoneRecorderEvent::recovered(1), MicrophoneRecorderEvent::recovered(2),
        MicrophoneRecorderEvent::recovered(3), MicrophoneRecorderEvent::recovered(4),
        failures()[0]};
    EXPECT_EQ(events, expected);
}

TEST_F(CaptureSessionTest, AudioThatStopsIsRebuiltAfterOnePointFiveSeconds) {
    start();
    speak(2s, 0.2f);
    runtime.advance(1s);
    EXPECT_EQ(devices.opened(), 1);
    runtime.advance(500ms);
    EXPECT_TRUE(logged("Rebuilding microphone capture (audio stalled for 1.5 s)"));
    EXPECT_EQ(devices.opened(), 2);
    EXPECT_EQ(events.back(), MicrophoneRecorderEvent::recovered(1));
}

TEST_F(CaptureSessionTest, RuntimeErrorAndDisconnectionTogetherCauseOneRebuild) {
    start();
    runtime.runUntilIdle();
    auto* device = devices.running();
    device->raiseRuntimeError("");
    device->disconnect();
    runtime.advance(1s);
    EXPECT_TRUE(logged("Rebuilding microphone capture (capture runtime error: unknown)"));
    EXPECT_FALSE(logged("Rebuilding microphone capture (microphone disconnected)"));
    EXPECT_EQ(devices.opened(), 2);
    EXPECT_EQ(events.back(), MicrophoneRecorderEvent::recovered(1));
}

TEST_F(CaptureSessionTest, RebuildKeepsWritingTheSameFile) {
    start();
    speak(1s, 0.5f);
    devices.running()->disconnect();
    runtime.advance(300ms);
    speak(1s, 0.25f);
    auto stopped = stop();
    runtime.runUntilIdle();
    ASSERT_TRUE(stopped.isDone());
    EXPECT_TRUE(stopped.result().isComplete);
    EXPECT_DOUBLE_EQ(stopped.result().duration, 2.0);
    EXPECT_EQ(files.file(stopped.result().fileURL)->frames(), 32000);
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const MicrophoneRecorderEvent& event) {
                                return std::holds_alternative<MicrophoneRecorderEvent::FirstBuffer>(
                                    event.value);
                            }),
              1)
        << "the first buffer is reported once per recording, not per rebuild";
}

TEST_F(CaptureSessionTest, FinishWhilePendingRetryOrRestartIsCompleteWithWhatWasWritten) {
    const struct {
        const char* name;
        std::function<void(RecorderFixture&)> arrange;
        double duration;
    } cases[] = {
        {"retry pending",
         [](RecorderFixture& f) {
             f.devices.script().failingStarts = 1;
             f.start();
             f.runtime.runUntilIdle();
         },
         0.0},
        {"rebuild restart pending",
         [](RecorderFixture& f) {
             f.start();
             f.runtime.runUntilIdle();
             f.devices.running()->push(8000, 0.5f);
             f.devices.running()->disconnect();
             f.runtime.advance(100ms);
         },
         0.5},
    };
    for (const auto& c : cases) {
        const int openedBefore = devices.opened();
        c.arrange(*this);
        const int opened = devices.opened();
        auto stopped = stop();
        runtime.advance(5s);
        ASSERT_TRUE(stopped.isDone()) << c.name;
        EXPECT_TRUE(stopped.result().isComplete) << c.name;
        EXPECT_EQ(stopped.result().duration, c.duration) << c.name;
        EXPECT_EQ(devices.opened(), opened) << c.name << ": the pending attempt did nothing";
        EXPECT_GT(opened, openedBefore);
    }
}

// A stop that arrives while the start call is blocked, and a start call that returns before
// the stop times out: the start time-out must not abandon the capture behind the stop's
// back and delete the file that the stop then reports complete.
TEST_F(CaptureSessionTest, StopDuringABlockedStartNeverLosesTheFileItReportsComplete) {
    std::optional<JoinHandle<AudioRecording>> stopped;
    devices.script().duringStart = [&] {
        runtime.advance(4600ms);
        stopped = stop();
        runtime.advance(1400ms);
    };
    start();
    const auto file = recorder.session()->fileURL();
    runtime.runUntilIdle();
    ASSERT_TRUE(stopped && stopped->isDone());
    EXPECT_EQ(stopped->result(), (AudioRecording{file, 0, true, std::nullopt}));
    runtime.advance(10s);
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_FALSE(logged("Microphone Built-in Microphone did not start within 5.000000 s; "
                        "abandoning the session"));
}

TEST_F(CaptureSessionTest, StartThatBlocksFiveSecondsIsAbandonedAndItsFileDeletedAfterwards) {
    std::filesystem::path file;
    devices.script().duringStart = [&] {
        runtime.advance(4999ms);
        EXPECT_TRUE(failures().empty());
        runtime.advance(1ms);
        ASSERT_EQ(failures().size(), 1u);
        EXPECT_EQ(failures()[0],
                  MicrophoneRecorderEvent::failed(
                      "The microphone is taking too long to start. Check the device and try again."));
        EXPECT_TRUE(std::filesystem::exists(file)) << "deleted only once the start call returns";
        runtime.advance(3s);
    };
    start();
    file = recorder.session()->fileURL();
    runtime.runUntilIdle();
    EXPECT_TRUE(logged("Microphone Built-in Microphone did not start within 5.000000 s; "
                       "abandoning the session"));
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(failures().size(), 1u) << "the started event of the late start is not delivered";
    EXPECT_FALSE(devices.running()) << "the late start was torn down";
}

TEST_F(CaptureSessionTest, AbandonDuringABlockedStartDeletesTheFileOnceTheCallReturns) {
    std::filesystem::path file;
    devices.script().duringStart = [&] {
        recorder.cancel();
        runtime.advance(8s);
        EXPECT_TRUE(std::filesystem::exists(file));
    };
    start();
    file = recorder.session()->fileURL();
    runtime.runUntilIdle();
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(failures().empty());
    EXPECT_FALSE(logged("Microphone Built-in Microphone did not start within 5.000000 s; "
                        "abandoning the session"));
}

// The cleanup of a given-up capture must run even when nobody holds the capture any more.
TEST_F(CaptureSessionTest, CleanupDeletesTheFileAfterTheLastReferenceIsGone) {
    const struct {
        const char* name;
        std::function<void(CaptureSession&)> giveUp;
    } cases[] = {
        {"abandoned", [](CaptureSession& capture) { capture.abandon(); }},
        {"dropped after a refused write", [this](CaptureSession&) { files.writeLimit = 0; }},
        {"dropped while running", [](CaptureSession&) {}},
    };
    for (const auto& c : cases) {
        files.writeLimit.reset();
        auto capture = CaptureSession::make(environment(), folder.path() / (std::string(c.name) + ".caf"),
                                            std::nullopt, nullptr, nullptr);
        const auto file = capture->fileURL();
        capture->begin();
        runtime.runUntilIdle();
        ASSERT_TRUE(std::filesystem::exists(file)) << c.name;
        c.giveUp(*capture);
        devices.running()->push(1600, 0.5f);
        const std::weak_ptr<CaptureSession> weak = capture;
        capture.reset();
        runtime.runUntilIdle();
        EXPECT_FALSE(std::filesystem::exists(file)) << c.name;
        EXPECT_TRUE(weak.expired()) << c.name;
    }
}

TEST_F(CaptureSessionTest, StartTimeOutCleanupRunsAfterTheLastReferenceIsGone) {
    auto capture = CaptureSession::make(environment(), folder.path() / "timed-out.caf",
                                        std::nullopt, nullptr, nullptr);
    const auto file = capture->fileURL();
    const std::weak_ptr<CaptureSession> weak = capture;
    devices.script().duringStart = [&] {
        runtime.advance(6s);
        capture.reset();
        EXPECT_TRUE(std::filesystem::exists(file));
    };
    capture->begin();
    runtime.runUntilIdle();
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(weak.expired());
}

TEST_F(CaptureSessionTest, StopReportsOnlyOnceEveryQueuedBufferIsWrittenAndTheFileClosed) {
    start();
    runtime.runUntilIdle();
    auto* device = devices.running();
    // Buffers the audio system delivered but the audio queue has not written yet.
    for (int i = 0; i < 5; ++i) device->push(1600, 0.5f);
    auto stopped = stop();
    std::shared_ptr<FakeAudioFiles::File> file;
    while (!stopped.isDone()) {
        ASSERT_TRUE(runtime.mainLoop.runOne() || runtime.timeout.runOne() ||
                    (runtime.runUntilIdle(), stopped.isDone()));
    }
    EXPECT_EQ(stopped.result().duration, 0.5);
    EXPECT_TRUE(stopped.result().isComplete);
    file = files.file(stopped.result().fileURL);
    EXPECT_EQ(file->frames(), 8000);
    EXPECT_FALSE(file->open);
}

// A full disk must not cost the dictation: the live transcript needs no file. The recording
// goes on, and the recording it ends with says that its file is short.
TEST_F(CaptureSessionTest, WriteFailureKeepsTheRecordingGoingAndMarksTheRecording) {
    files.writeLimit = 3200;
    start();
    const auto file = recorder.session()->fileURL();
    speak(1s, 0.5f);
    EXPECT_TRUE(failures().empty());
    EXPECT_EQ(handed.size(), 16000u) << "every buffer was handed on";
    const auto lines = logLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "Recording file could not be written: No space left on device"),
              1);
    auto stopped = stop();
    runtime.runUntilIdle();
    ASSERT_TRUE(stopped.isDone());
    EXPECT_EQ(stopped.result(), (AudioRecording{file, 1.0, true,
                                                "The recording file could not be written."}));
    EXPECT_TRUE(std::filesystem::exists(file)) << "the caller owns the file";
    EXPECT_EQ(files.file(file)->frames(), 3200);
}

}  // namespace
}  // namespace murmurline
