#include "Audio/LiveAudioAccumulator.h"
#include "Audio/LiveAudioCapture.h"
#include "Concurrency/ThreadPool.h"
#include "Platform/AudioPCMBuffer.h"
#include "Support/BlockingWait.h"
#include "Support/RecordingResampler.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

namespace murmurline {
namespace {

// The audio thread appends while the main thread finishes and a reader drains on a pool:
// the reader gets a prefix of what was appended, in order, and ends.
TEST(LiveAudioStress, AppendFinishAndReadOnThreeThreads) {
    ThreadPool pool(2);
    RecordingResampler resampler;
    for (int round = 0; round < 20; ++round) {
        LiveAudioCapture capture;
        auto reader = spawn(pool, [](std::shared_ptr<LiveAudioStream> stream,
                                     const Resampler* resampler) -> Task<std::pair<bool, std::size_t>> {
            LiveAudioAccumulator accumulator(*resampler);
            float expected = 0;
            bool ordered = true;
            while (auto chunk = co_await stream->receive()) {
                ordered = ordered && chunk->channels()[0][0] == expected;
                expected += 1;
                accumulator.append(*chunk);
            }
            co_return std::pair(ordered, accumulator.frameCount());
        }(capture.stream(), &resampler));

        std::latch started(1);
        std::thread audioThread([&] {
            AudioPCMBuffer buffer(AudioFormat{AudioFormat::CommonFormat::pcmFloat32, 48000, 2, true}, 480);
            buffer.setFrameLength(480);
            for (int i = 0; i < 2000; ++i) {
                auto plane = buffer.floatChannelData(0);
                std::fill(plane.begin(), plane.end(), static_cast<float>(i));
                capture.append(buffer);
                if (i == 100) started.count_down();
            }
        });
        started.wait();
        capture.finish();
        audioThread.join();
        const auto [ordered, frames] =
            blockingWait(pool, [](JoinHandle<std::pair<bool, std::size_t>> r) -> Task<std::pair<bool, std::size_t>> {
                co_return co_await r;
            }(reader));
        EXPECT_TRUE(ordered);
        EXPECT_GE(frames, 101u * 480u);
        EXPECT_EQ(frames % 480u, 0u);
    }
}

}  // namespace
}  // namespace murmurline
