#include "Transcription/ModelRunner.h"

#include "Concurrency/ManualExecutor.h"
#include "Models/MurmurlineError.h"
#include "Support/ManualRuntime.h"
#include "Support/ScriptedSpeechEngine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace murmurline {
namespace {

using namespace std::chrono_literals;
using Kind = StreamingCheckpointEvent::Kind;

struct EngineFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

LiveAudioChunk audio(double seconds, double rate = 16000, std::size_t channels = 1) {
    const auto frames = static_cast<std::size_t>(seconds * rate);
    return LiveAudioChunk(rate, std::vector<std::vector<float>>(channels, std::vector<float>(frames, 0.1f)));
}

struct StreamingTest : ::testing::Test {
    ManualRuntime runtime;
    ManualExecutor engineThread;
    ScriptedSpeechEngine engine;
    ModelRunner runner{engine, runtime.mainLoop, engineThread, runtime.clock};
    std::shared_ptr<LiveAudioStream> stream = std::make_shared<LiveAudioStream>();
    std::vector<StreamingStableRange> emitted;
    std::vector<StreamingCheckpointEvent> events;

    void settle() {
        while (runtime.runUntilIdle() + engineThread.runUntilIdle() > 0) {
        }
    }
    JoinHandle<std::string> startStreaming() {
        return runtime.start(runner.transcribeStreaming(
            stream, EngineChoice::parakeet,
            [this](StreamingStableRange range) -> Task<void> {
                emitted.push_back(std::move(range));
                co_return;
            },
            [this](const StreamingCheckpointEvent& event) { events.push_back(event); }));
    }
    // Sends one-second chunks from `from` up to `to` seconds of audio, letting each be read.
    void feedSeconds(int from, int to) {
        for (int s = from; s < to; ++s) {
            stream->send(audio(1));
            settle();
        }
    }
    std::vector<double> checkpointSeconds() const {
        std::vector<double> seconds;
        for (const auto& event : events)
            if (event.kind == Kind::checkpoint) seconds.push_back(event.audioSeconds);
        return seconds;
    }
};

TEST_F(StreamingTest, EmitsEachStableRangeOnceAndReturnsTheRawFinalText) {
    engine.transcriber = [](std::span<const float> samples) -> std::string {
        const double seconds = static_cast<double>(samples.size()) / 16000;
        // Checkpoint texts are cleaned before their sentences are handed out.
        if (seconds < 10) return "One, um, two three. Four five six";
        if (seconds < 16) return "One two three. Four uh five six. Seven eight nine";
        return "Um, one two three. Four five six. Seven eight nine ten.";
    };
    auto streaming = startStreaming();
    feedSeconds(0, 16);
    stream->close();
    settle();

    EXPECT_EQ(streaming.result(), "Um, one two three. Four five six. Seven eight nine ten.");
    EXPECT_EQ(emitted, (std::vector<StreamingStableRange>{{"One two three.", "", ""},
                                                         {"Four five six.", "One two three.", ""}}));
    EXPECT_EQ(checkpointSeconds(), (std::vector<double>{5, 10, 15}));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().kind, Kind::finalPass);
    EXPECT_EQ(events.back().audioSeconds, 16);
    EXPECT_EQ(engine.calls().back(), "recognize 256000") << "the final pass covers the whole recording";
}

TEST_F(StreamingTest, ARecordingShorterThanFiveSecondsRunsOnlyTheFinalPass) {
    engine.transcriber = [](std::span<const float>) { return std::string("Short. One two three four"); };
    auto streaming = startStreaming();
    stream->send(audio(4.9));
    stream->close();
    settle();
    EXPECT_EQ(streaming.result(), "Short. One two three four");
    EXPECT_TRUE(emitted.empty());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Kind::finalPass);
    EXPECT_EQ(engine.callCount("recognize"), 1);
}

// The engine is asked to warm up once, as the recording begins and before any audio has come,
// so that the passes find the model as a dictation a moment ago left it.
TEST_F(StreamingTest, WarmsTheRecognizerOnceAsTheRecordingBegins) {
    auto streaming = startStreaming();
    settle();
    EXPECT_EQ(engine.callCount("warm"), 1);
    EXPECT_EQ(engine.callCount("recognize"), 0);
    feedSeconds(0, 11);
    stream->close();
    settle();
    const auto calls = engine.calls();
    const auto warm = std::find(calls.begin(), calls.end(), "warm");
    const auto firstRecognition = std::find_if(calls.begin(), calls.end(),
                                               [](const std::string& call) { return call.starts_with("recognize"); });
    EXPECT_LT(warm, firstRecognition);
    EXPECT_EQ(engine.callCount("warm"), 1);
    EXPECT_EQ(engine.callCount("recognize"), 3) << "two checkpoints and the final pass";
}

// The next checkpoint waits for the larger of three times the last one's cost and 5 s.
TEST_F(StreamingTest, CheckpointSpacingFollowsTheCostOfTheLastCheckpoint) {
    const struct {
        Duration cost;
        std::vector<double> checkpoints;
    } cases[] = {
        {4s, {10, 22}},
        {1s, {10, 15, 20, 25}},
    };
    for (const auto& c : cases) {
        events.clear();
        stream = std::make_shared<LiveAudioStream>();
        engine.duringRecognition = [this, cost = c.cost] { runtime.clock.advance(cost); };
        auto streaming = startStreaming();
        stream->send(audio(10));
        settle();
        feedSeconds(10, 25);
        stream->close();
        settle();
        ASSERT_TRUE(streaming.isDone());
        EXPECT_EQ(checkpointSeconds(), c.checkpoints) << c.cost.count();
        EXPECT_DOUBLE_EQ(events.front().transcriptionSeconds, toSeconds(c.cost));
        EXPECT_EQ(events.front().finishedAt - events.front().startedAt, c.cost);
    }
}

TEST_F(StreamingTest, RejectsUnusableOrInconsistentChunks) {
    const struct {
        const char* name;
        std::vector<LiveAudioChunk> chunks;
        bool accepted;
    } cases[] = {
        {"rate within half a hertz", {audio(1, 48000), audio(1, 48000.4)}, true},
        {"another rate", {audio(1, 48000), audio(1, 44100)}, false},
        {"another channel count", {audio(1, 48000), audio(1, 48000, 2)}, false},
        {"channels of unequal length", {LiveAudioChunk(16000, {{0.1f, 0.2f}, {0.1f}})}, false},
        {"no rate", {LiveAudioChunk(0, {{0.1f, 0.2f}})}, false},
        {"negative rate", {LiveAudioChunk(-16000, {{0.1f, 0.2f}})}, false},
        {"no channels", {LiveAudioChunk(16000, {})}, false},
        {"no samples", {LiveAudioChunk(16000, {{}})}, false},
    };
    for (const auto& c : cases) {
        stream = std::make_shared<LiveAudioStream>();
        auto streaming = startStreaming();
        for (const auto& chunk : c.chunks) stream->send(chunk);
        settle();
        // An unusable chunk ends the recognition when it is read, not at the final pass.
        EXPECT_EQ(streaming.isDone(), !c.accepted) << c.name;
        stream->close();
        settle();
        ASSERT_TRUE(streaming.isDone()) << c.name;
        if (c.accepted) {
            EXPECT_NO_THROW(streaming.result()) << c.name;
            // Both chunks count at the adopted 48 kHz: 2 s become 32,000 samples.
            EXPECT_EQ(engine.calls().back(), "recognize 32000") << c.name;
            continue;
        }
        try {
            streaming.result();
            ADD_FAILURE() << c.name << " was accepted";
        } catch (const MurmurlineError& error) {
            EXPECT_EQ(error, MurmurlineError::audioConversionFailed()) << c.name;
        }
    }
}

TEST_F(StreamingTest, AStreamThatEndsBeforeAnyAudioIsAnEmptyRecording) {
    auto streaming = startStreaming();
    stream->close();
    settle();
    try {
        streaming.result();
        ADD_FAILURE() << "an empty stream has no text";
    } catch (const MurmurlineError& error) {
        EXPECT_EQ(error, MurmurlineError::emptyRecording());
    }
    EXPECT_EQ(engine.callCount("recognize"), 0);
}

TEST_F(StreamingTest, EngineErrorsEndTheRecognitionUnchanged) {
    engine.failNext(ScriptedSpeechEngine::Operation::recognize, std::make_exception_ptr(EngineFailure("out of memory")));
    auto streaming = startStreaming();
    stream->send(audio(6));
    settle();
    EXPECT_THROW(streaming.result(), EngineFailure);

    stream = std::make_shared<LiveAudioStream>();
    ScriptedSpeechEngine unprepared;
    ModelRunner other(unprepared, runtime.mainLoop, engineThread, runtime.clock);
    unprepared.failNext(ScriptedSpeechEngine::Operation::load, std::make_exception_ptr(EngineFailure("corrupt")));
    auto failing = runtime.start(other.transcribeStreaming(stream, EngineChoice::parakeet,
                                                           [](StreamingStableRange) -> Task<void> { co_return; }));
    settle();
    EXPECT_THROW(failing.result(), EngineFailure);
}

TEST_F(StreamingTest, CancellationIsNoticedWhileWaitingAndAfterACheckpointWithoutInterruptingIt) {
    auto waiting = startStreaming();
    stream->send(audio(1));
    settle();
    waiting.cancel();
    settle();
    EXPECT_THROW(waiting.result(), CancellationError);
    EXPECT_EQ(engine.callCount("recognize"), 0);

    stream = std::make_shared<LiveAudioStream>();
    auto checkpointing = startStreaming();
    settle();  // past the warm-up
    stream->send(audio(5));
    stream->send(audio(1));
    runtime.runUntilIdle();  // the checkpoint's recognition is now queued for the engine
    checkpointing.cancel();
    settle();
    EXPECT_THROW(checkpointing.result(), CancellationError);
    EXPECT_EQ(engine.callCount("recognize"), 1) << "the running checkpoint completes; no final pass follows";
}

// The runner is free while a streaming recognition waits for audio.
TEST_F(StreamingTest, ABatchRecognitionRunsWhileAStreamWaitsForAudio) {
    engine.transcriber = [](std::span<const float> samples) { return std::to_string(samples.size()); };
    auto streaming = startStreaming();
    stream->send(audio(1));
    settle();
    auto batch = runtime.start(runner.transcribe(std::vector<float>(320, 0.0f), EngineChoice::parakeet));
    settle();
    ASSERT_TRUE(batch.isDone());
    EXPECT_EQ(batch.result(), "320");
    EXPECT_FALSE(streaming.isDone());
    stream->close();
    settle();
    EXPECT_EQ(streaming.result(), "16000");
}

}  // namespace
}  // namespace murmurline
