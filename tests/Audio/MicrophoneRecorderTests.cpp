#include "Audio/MicrophoneRecorder.h"

#include <fstream>
#include <regex>
#include <set>

#include "Audio/RecorderFixture.h"
#include "Models/MurmurlineError.h"

namespace murmurline {
namespace {

using Case = MurmurlineError::Case;

MurmurlineError::Case errorCaseOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const MurmurlineError& error) {
        return error.errorCase();
    }
    ADD_FAILURE() << "no MurmurlineError";
    return Case::missingRecording;
}

using MicrophoneRecorderTest = RecorderFixture;

TEST_F(MicrophoneRecorderTest, RecordsStartsAndStopsCompleteWithEveryFrameWritten) {
    start();
    runtime.runUntilIdle();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], MicrophoneRecorderEvent::started("Built-in Microphone", 16000, 1, 1));
    const auto file = currentFile();
    EXPECT_TRUE(std::filesystem::exists(file));

    runtime.advance(250ms);
    devices.running()->push(4000, 0.5f);
    devices.running()->push(4000, -1.0f);
    runtime.runUntilIdle();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1], MicrophoneRecorderEvent::firstBuffer(0.25));
    EXPECT_EQ(recorder.currentLevel(), 1.0) << "the last buffer is at full scale";
    EXPECT_TRUE(recorder.hasNonZeroAudio());

    auto stopped = stop();
    runtime.runUntilIdle();
    ASSERT_TRUE(stopped.isDone());
    EXPECT_EQ(stopped.result(), (AudioRecording{file, 0.5, true, std::nullopt}));
    const auto written = files.file(file);
    EXPECT_FALSE(written->open) << "the file is closed when the recording is handed over";
    EXPECT_EQ(written->frames(), 8000);
    EXPECT_EQ(written->channels[0], handed) << "the consumer saw what the file holds";
    EXPECT_TRUE(std::filesystem::exists(file)) << "the caller owns the file now";
    EXPECT_EQ(recorder.currentLevel(), 0);
    EXPECT_FALSE(recorder.hasNonZeroAudio());
}

TEST_F(MicrophoneRecorderTest, PreconditionsThrow) {
    permissions.microphone = Permissions::AuthorizationStatus::denied;
    EXPECT_EQ(errorCaseOf([&] { start(); }), Case::microphonePermissionDenied);
    permissions.microphone = Permissions::AuthorizationStatus::notDetermined;
    EXPECT_EQ(errorCaseOf([&] { start(); }), Case::microphonePermissionDenied);
    runtime.runUntilIdle();
    EXPECT_TRUE(std::filesystem::is_empty(folder.path())) << "no file without permission";

    auto stopped = stop();
    runtime.runUntilIdle();
    ASSERT_TRUE(stopped.isDone());
    EXPECT_EQ(errorCaseOf([&] { stopped.result(); }), Case::notRecording);

    permissions.microphone = Permissions::AuthorizationStatus::authorized;
    start();
    runtime.runUntilIdle();
    const auto running = recorder.session();
    EXPECT_EQ(errorCaseOf([&] { start(); }), Case::alreadyRecording);
    EXPECT_EQ(recorder.session(), running);
}

TEST_F(MicrophoneRecorderTest, FilesAndQueuesAreFreshForEveryRecording) {
    start();
    runtime.runUntilIdle();
    const auto first = currentFile();
    auto stopped = stop();
    runtime.runUntilIdle();
    start();
    runtime.runUntilIdle();
    const auto second = currentFile();

    const std::regex name("murmurline-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.caf");
    for (const auto& file : {first, second}) {
        EXPECT_EQ(file.parent_path(), folder.path());
        EXPECT_TRUE(std::regex_match(file.filename().string(), name)) << file;
    }
    EXPECT_NE(first, second);
    ASSERT_EQ(labels.size(), 4u);
    const std::set<std::string> distinct(labels.begin(), labels.end());
    EXPECT_EQ(distinct.size(), 4u);
    EXPECT_TRUE(labels[0].starts_with("org.murmurline.Murmurline.capture.")) << labels[0];
    EXPECT_TRUE(labels[1].starts_with("org.murmurline.Murmurline.capture.audio.")) << labels[1];
}

TEST_F(MicrophoneRecorderTest, CancelDeletesTheFileAndDropsLaterEvents) {
    start();
    runtime.runUntilIdle();
    const auto file = currentFile();
    auto* device = devices.running();
    recorder.cancel();
    device->push(1600, 0.5f);
    runtime.runUntilIdle();
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(events.size(), 1u) << "the buffer after the cancel is neither written nor reported";
    EXPECT_EQ(files.file(file)->frames(), 0);
    EXPECT_FALSE(recorder.session());
    EXPECT_TRUE(recorder.outgoingSession());
}

TEST_F(MicrophoneRecorderTest, FailureFreesTheRecorderAndFailuresOfOldCapturesAreNeverDelivered) {
    devices.disconnectAll();
    start();
    runtime.advance(3s);
    ASSERT_EQ(failures().size(), 1u);
    EXPECT_FALSE(recorder.session());
    EXPECT_FALSE(recorder.outgoingSession()) << "a failed capture is no predecessor";

    devices.connect({"built-in", "Built-in Microphone"});
    events.clear();
    start();
    runtime.runUntilIdle();
    ASSERT_EQ(events.size(), 1u) << "the new capture starts at once, waiting for nobody";
    EXPECT_EQ(events[0], MicrophoneRecorderEvent::started("Built-in Microphone", 16000, 1, 1));

    auto stopped = stop();
    runtime.runUntilIdle();

    // An old capture's failure that is still on its way to the main thread when the user
    // discards that capture and starts the next one must not end the new recording.
    devices.disconnectAll();
    start();
    const auto old = recorder.session();
    runtime.mainLoop.post([&] {
        runtime.advance(3s);
        ASSERT_TRUE(logged("Microphone start gave up after 10 attempts (no microphone available)"));
        recorder.cancel();
        devices.connect({"built-in", "Built-in Microphone"});
        start();
    });
    events.clear();
    runtime.runUntilIdle();
    runtime.advance(1s);
    EXPECT_TRUE(failures().empty());
    ASSERT_TRUE(recorder.session());
    EXPECT_NE(recorder.session(), old);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], MicrophoneRecorderEvent::started("Built-in Microphone", 16000, 1, 1));
}

// A capture stuck in its start call outlives the recordings after it; when it finally tears
// down it must not reach into the capture that waited for it, which is long gone.
TEST_F(MicrophoneRecorderTest, HungPredecessorTearingDownAfterItsSuccessorIsGoneTouchesNothing) {
    std::weak_ptr<CaptureSession> waited;
    devices.script().duringStart = [&] {
        recorder.cancel();
        start();
        waited = recorder.session();
        runtime.advance(500ms);
        ASSERT_EQ(devices.opened(), 2) << "the successor gave up waiting and started";
        for (int i = 0; i < 2; ++i) {
            recorder.cancel();
            start();
            runtime.runUntilIdle();
        }
        ASSERT_TRUE(waited.expired()) << "the capture that waited is gone";
    };
    start();
    runtime.runUntilIdle();
    EXPECT_EQ(devices.opened(), 4);
    EXPECT_TRUE(failures().empty());
    ASSERT_TRUE(recorder.session());
    EXPECT_EQ(events.back(), MicrophoneRecorderEvent::started("Built-in Microphone", 16000, 1, 1));
}

TEST_F(MicrophoneRecorderTest, NextRecordingWaitsForThePreviousTeardownAtMostHalfASecond) {
    // The previous capture is stuck in its start call, so its teardown cannot happen.
    devices.script().duringStart = [this] {
        recorder.cancel();
        start();
        runtime.advance(499ms);
        EXPECT_EQ(devices.opened(), 1) << "waiting for the predecessor";
        runtime.advance(1ms);
        EXPECT_EQ(devices.opened(), 2) << "done waiting";
    };
    start();
    runtime.runUntilIdle();
    EXPECT_EQ(devices.startCalls(), 2);
}

TEST_F(MicrophoneRecorderTest, NextRecordingStartsAsSoonAsThePreviousTearsDown) {
    start();
    runtime.runUntilIdle();
    recorder.cancel();
    start();
    runtime.runUntilIdle();
    EXPECT_EQ(devices.opened(), 2);
    EXPECT_EQ(events.back(), MicrophoneRecorderEvent::started("Built-in Microphone", 16000, 1, 1));
}

// A dictation called off while its stop is under way still gets the recording, so that
// the file is the caller's to delete and never left behind.
TEST_F(MicrophoneRecorderTest, CancelledStopStillEndsWithTheRecording) {
    start();
    runtime.runUntilIdle();
    devices.running()->push(8000, 0.5f);
    runtime.runUntilIdle();
    const auto first = currentFile();
    auto stopped = stop();
    stopped.cancel();
    runtime.runUntilIdle();
    ASSERT_TRUE(stopped.isDone());
    EXPECT_EQ(stopped.result(), (AudioRecording{first, 0.5, true, std::nullopt}));
    EXPECT_TRUE(std::filesystem::exists(first));

    // The same when the capture is blocked: the time-out ends the stop.
    start();
    runtime.runUntilIdle();
    const auto second = currentFile();
    std::optional<JoinHandle<AudioRecording>> blocked;
    devices.script().duringStart = [&] {
        blocked = stop();
        blocked->cancel();
        runtime.advance(2999ms);
        EXPECT_FALSE(blocked->isDone());
        runtime.advance(1ms);
    };
    devices.running()->raiseRuntimeError("overload");
    runtime.runUntilIdle();
    ASSERT_TRUE(blocked && blocked->isDone());
    EXPECT_EQ(blocked->result(), (AudioRecording{second, 0, false, std::nullopt}));
    EXPECT_TRUE(std::filesystem::exists(second));
}

TEST_F(MicrophoneRecorderTest, StopOfABlockedCaptureTimesOutIncompleteAndKeepsTheFile) {
    start();
    runtime.runUntilIdle();
    devices.running()->push(8000, 0.5f);
    runtime.runUntilIdle();
    const auto file = currentFile();
    // A rebuild whose start then hangs: the control queue is blocked when the stop comes.
    std::optional<JoinHandle<AudioRecording>> stopped;
    devices.script().duringStart = [&] {
        stopped = stop();
        runtime.advance(2999ms);
        EXPECT_FALSE(stopped->isDone());
        runtime.advance(1ms);
        ASSERT_TRUE(stopped->isDone());
        EXPECT_EQ(stopped->result(), (AudioRecording{file, 0.5, false, std::nullopt}));
        runtime.advance(10s);
    };
    devices.running()->raiseRuntimeError("overload");
    runtime.runUntilIdle();
    ASSERT_TRUE(stopped);
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_FALSE(files.file(file)->open) << "closed once the control queue got to it";
    EXPECT_TRUE(logged("Microphone stop timed out after 3.000000 s; abandoning the session"));
    EXPECT_FALSE(logged("Microphone Built-in Microphone did not start within 5.000000 s; abandoning the session"));
    EXPECT_TRUE(failures().empty());
}

TEST_F(MicrophoneRecorderTest, RecordingFilesAreMadePrivatelyInTheRuntimeFolder) {
    start();
    runtime.runUntilIdle();
    const auto file = currentFile();
    EXPECT_EQ(file.parent_path(), folder.path());
    EXPECT_TRUE(MicrophoneRecorder::isRecordingFileName(file.filename().string())) << file;
    ASSERT_NE(files.file(file), nullptr);
    EXPECT_TRUE(files.file(file)->createdPrivately);
    EXPECT_EQ(std::filesystem::status(file).permissions(), std::filesystem::perms(0600));
}

// What a crash left behind goes at the next start; nothing else that lies there.
TEST_F(MicrophoneRecorderTest, LeftoverRecordingsAreRecognizedByTheirNameAlone) {
    const struct {
        const char* name;
        bool removed;
    } cases[] = {
        {"murmurline-0F0E8A7C-1B2D-4E3F-9A8B-7C6D5E4F3A2B.caf", true},
        {"murmurline-0f0e8a7c-1b2d-4e3f-9a8b-7c6d5e4f3a2b.caf", true},
        {"murmurline-0F0E8A7C-1B2D-4E3F-9A8B-7C6D5E4F3A2.caf", false},
        {"murmurline-0F0E8A7C-1B2D-4E3F-9A8B-7C6D5E4F3A2BC.caf", false},
        {"murmurline-0F0E8A7C_1B2D-4E3F-9A8B-7C6D5E4F3A2B.caf", false},
        {"murmurline-0G0E8A7C-1B2D-4E3F-9A8B-7C6D5E4F3A2B.caf", false},
        {"murmurline-0F0E8A7C-1B2D-4E3F-9A8B-7C6D5E4F3A2B.wav", false},
        {"murmurline-0F0E8A7C-1B2D-4E3F-9A8B-7C6D5E4F3A2B.caf.part", false},
        {"other-0F0E8A7C-1B2D-4E3F-9A8B-7C6D5E4F3A2B.caf", false},
        {"murmurline-test.caf", false},
    };
    for (const auto& c : cases) std::ofstream(folder.path() / c.name) << "x";
    MicrophoneRecorder::removeLeftoverRecordings(temporaryFolders);
    for (const auto& c : cases) EXPECT_NE(std::filesystem::exists(folder.path() / c.name), c.removed) << c.name;
    EXPECT_TRUE(logged("Removed a recording left behind: " +
                       (folder.path() / cases[0].name).string()));
}

}  // namespace
}  // namespace murmurline
