#include "Transcription/ModelRunner.h"

#include "Concurrency/SteadyClock.h"
#include "Concurrency/ThreadPool.h"
#include "Support/BlockingWait.h"
#include "Support/ScriptedSpeechEngine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace murmurline {
namespace {

// Preparations, batch recognitions and a streaming recognition from many jobs at once, on
// real threads: one download and load, and every recognition on the one recognizer in turn
// (the scripted engine throws on two at once).
TEST(ModelRunnerStress, ConcurrentCallersShareOnePreparationAndTheRecognizerInTurn) {
    ThreadPool pool(4);
    ThreadPool engineWorkers(2);
    SteadyClock clock;
    ScriptedSpeechEngine engine;
    engine.transcriber = [](std::span<const float> samples) { return std::to_string(samples.size()); };
    ModelRunner runner(engine, pool, engineWorkers, clock);

    auto stream = std::make_shared<LiveAudioStream>();
    auto streaming = spawn(pool, runner.transcribeStreaming(stream, EngineChoice::parakeet,
                                                            [](StreamingStableRange) -> Task<void> { co_return; }));
    std::vector<JoinHandle<std::string>> batches;
    for (int i = 1; i <= 40; ++i) {
        if (i % 4 == 0) spawn(pool, runner.prepare(EngineChoice::parakeet));
        batches.push_back(spawn(pool, runner.transcribe(std::vector<float>(static_cast<std::size_t>(i), 0.0f),
                                                        EngineChoice::parakeet)));
        stream->send(LiveAudioChunk(16000, {std::vector<float>(4000, 0.0f)}));
    }
    stream->close();

    for (int i = 1; i <= 40; ++i)
        EXPECT_EQ(blockingWait(pool, [](JoinHandle<std::string> b) -> Task<std::string> { co_return co_await b; }(
                                         batches[static_cast<std::size_t>(i - 1)])),
                  std::to_string(i));
    EXPECT_EQ(blockingWait(pool, [](JoinHandle<std::string> s) -> Task<std::string> { co_return co_await s; }(streaming)),
              "160000");
    EXPECT_EQ(engine.callCount("download"), 1);
    EXPECT_EQ(engine.callCount("loadIntoRecognizer"), 1);
}

}  // namespace
}  // namespace murmurline
