// The live pipeline on real threads, as the dictation controller runs it: an audio thread
// appends buffers to the recording's live capture while the main thread finishes the stream
// (an acceptance) or finishes it and cancels the recognition (a discard, a stop, a failure).
// Whatever the moment, no buffer appended after that call returned reaches the recognizer or
// stays in the stream. Run under ThreadSanitizer in CI.
#include "Audio/LiveAudioCapture.h"
#include "Concurrency/JoinHandle.h"
#include "Concurrency/SteadyClock.h"
#include "Concurrency/ThreadPool.h"
#include "Platform/AudioPCMBuffer.h"
#include "Support/BlockingWait.h"
#include "Support/ScriptedSpeechEngine.h"
#include "Transcription/ModelRunner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <latch>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace murmurline {
namespace {

constexpr std::uint32_t framesPerBuffer = 160;  // 10 ms at 16 kHz
constexpr int buffersPerRound = 1200;           // 12 s: the recognizer passes two checkpoints
constexpr int rounds = 24;

// Every sample of buffer `n` is `n`, so a recognition tells which buffers it heard.
AudioPCMBuffer numberedBuffer(int n) {
    AudioPCMBuffer buffer({AudioFormat::CommonFormat::pcmFloat32, 16000, 1, false}, framesPerBuffer);
    auto samples = buffer.floatChannelData(0);
    std::fill(samples.begin(), samples.end(), float(n));
    buffer.setFrameLength(framesPerBuffer);
    return buffer;
}

// The numbers of the buffers in `samples`, in order, one per run of equal samples.
std::vector<int> bufferNumbers(std::span<const float> samples) {
    std::vector<int> numbers;
    for (std::size_t i = 0; i < samples.size(); i += framesPerBuffer) numbers.push_back(int(std::lround(samples[i])));
    return numbers;
}

struct Heard {
    std::mutex mutex;
    std::vector<std::vector<int>> recognitions;
};

Task<std::vector<int>> drain(std::shared_ptr<LiveAudioStream> stream) {
    std::vector<int> left;
    while (auto chunk = co_await stream->receive()) left.push_back(int(std::lround(chunk->channels().front().front())));
    co_return left;
}

TEST(LivePipelineStress, NoBufferAppendedAfterTheStreamEndedReachesTheRecognizer) {
    ThreadPool service(1);
    ThreadPool engineWorkers(2);
    SteadyClock clock;
    ScriptedSpeechEngine engine;
    engine.setModelComplete(true);
    Heard heard;
    engine.transcriber = [&heard](std::span<const float> samples) {
        std::lock_guard lock(heard.mutex);
        heard.recognitions.push_back(bufferNumbers(samples));
        return std::string("Words.");
    };
    ModelRunner runner(engine, service, engineWorkers, clock);
    blockingWait(service, runner.prepare(EngineChoice::parakeet));

    std::mt19937 random(20261216);
    for (int round = 0; round < rounds; ++round) {
        const bool cancels = round % 2 == 1;
        const int endAfter = std::uniform_int_distribution<int>(1, buffersPerRound - 100)(random);
        SCOPED_TRACE(testing::Message() << "round " << round << (cancels ? ", cancelled" : ", finished")
                                        << " after buffer " << endAfter);
        {
            std::lock_guard lock(heard.mutex);
            heard.recognitions.clear();
        }
        auto capture = std::make_shared<LiveAudioCapture>();
        const std::shared_ptr<LiveAudioStream> stream = capture->stream();
        JoinHandle<std::string> pipeline = spawn(
            service, runner.transcribeStreaming(stream, EngineChoice::parakeet,
                                                [](StreamingStableRange) -> Task<void> { co_return; }));

        std::latch reached(1);
        std::atomic<int> appended{0};
        std::atomic<bool> ended{false};
        // The first buffer the audio thread began to append after it saw the end published.
        int firstAfterEnd = 0;
        std::thread audio([&] {
            for (int n = 1; n <= buffersPerRound; ++n) {
                if (firstAfterEnd == 0 && ended.load(std::memory_order_acquire)) firstAfterEnd = n;
                capture->append(numberedBuffer(n));
                appended.store(n, std::memory_order_release);
                if (n == endAfter) reached.count_down();
            }
        });
        reached.wait();
        // Buffers whose append returned before the end began must all be heard.
        const int completedBeforeEnd = appended.load(std::memory_order_acquire);
        capture->finish();
        if (cancels) pipeline.cancel();
        ended.store(true, std::memory_order_release);
        audio.join();

        std::string text;
        bool cancelled = false;
        try {
            text = blockingWait(service, [](JoinHandle<std::string> job) -> Task<std::string> {
                co_return co_await job;
            }(pipeline));
        } catch (const CancellationError&) {
            cancelled = true;
        }
        const std::vector<int> left = blockingWait(service, drain(stream));
        std::lock_guard lock(heard.mutex);
        // A cancellation may come too late to stop a final pass that has already begun.
        if (!cancels) {
            ASSERT_FALSE(cancelled);
        }
        if (!cancelled) {
            ASSERT_EQ(text, "Words.");
            ASSERT_FALSE(heard.recognitions.empty());
            const std::vector<int>& final = heard.recognitions.back();
            ASSERT_GE(int(final.size()), completedBeforeEnd);
            for (int n = 1; n <= int(final.size()); ++n) ASSERT_EQ(final[std::size_t(n - 1)], n) << "in order, none lost";
        }
        if (firstAfterEnd != 0) {
            for (const auto& recognition : heard.recognitions)
                for (const int n : recognition) ASSERT_LT(n, firstAfterEnd) << "heard after the end";
            for (const int n : left) ASSERT_LT(n, firstAfterEnd) << "left in the stream after the end";
        }
    }
}

}  // namespace
}  // namespace murmurline
