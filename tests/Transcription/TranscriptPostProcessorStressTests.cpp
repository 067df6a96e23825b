#include <gtest/gtest.h>

#include <atomic>
#include <latch>

#include "Concurrency/SteadyClock.h"
#include "Concurrency/ThreadPool.h"
#include "Support/EchoingResponder.h"
#include "Support/PostProcessorHarness.h"

namespace murmurline {
namespace {

constexpr auto qwen = PostProcessingModel::qwen3_0_6b;

Task<void> polishAndCount(TranscriptPostProcessor& processor, std::string text,
                          std::atomic<int>& unchanged, std::latch& done) {
    try {
        if (co_await processor.polish(text, qwen) == text) ++unchanged;
    } catch (const std::exception&) {
        // A call caught by an unload ends cancelled; only overlap and corruption matter here.
    }
    done.count_down();
}

Task<void> unloadAndCount(TranscriptPostProcessor& processor, std::latch& done) {
    co_await processor.cancelPreparationAndUnload();
    done.count_down();
}

// Polishing calls, unloads and new loads from many threads at once: generations never overlap,
// and the prompt cache never hands one model's caches to another (the scripted runtime fails
// any generation whose caches do not hold its prompt).
TEST(TranscriptPostProcessorStress, GenerationsStaySerialAcrossUnloadsAndReloads) {
    ThreadPool pool(4);
    Strand lane(pool);
    SteadyClock clock;
    ScriptedLanguageModelRuntime runtime;
    runtime.setResponder(EchoingResponder{});
    const auto cacheRoot = std::filesystem::temp_directory_path() / "post-processor-stress";
    TranscriptPostProcessor processor({runtime,
                                       [](const std::filesystem::path& base) {
                                           return std::make_unique<OfflineModelHubClient>(base);
                                       },
                                       pool, pool, lane, clock, cacheRoot});

    // Rounds of ten calls racing one unload from four threads. Each round ends with one more
    // call after its unload has finished, so every round loads the model at least once after
    // its unload, whatever the race did, before the next round starts.
    constexpr int rounds = 12;
    constexpr int callsPerRound = 10;
    std::atomic<int> unchanged{0};
    for (int round = 0; round < rounds; ++round) {
        std::latch done(callsPerRound + 1);
        std::vector<std::thread> callers;
        for (int thread = 0; thread < 4; ++thread) {
            callers.emplace_back([&, thread] {
                for (int i = thread; i < callsPerRound; i += 4)
                    spawn(pool, polishAndCount(processor,
                                               "Sentence " + std::to_string(round * callsPerRound + i) +
                                                   " is here.",
                                               unchanged, done));
                if (thread == round % 4) spawn(pool, unloadAndCount(processor, done));
            });
        }
        for (auto& caller : callers) caller.join();
        done.wait();
        std::latch afterUnload(1);
        spawn(pool, polishAndCount(processor, "After round " + std::to_string(round) + ".", unchanged,
                                   afterUnload));
        afterUnload.wait();
    }

    EXPECT_EQ(runtime.maximumOverlappingGenerations(), 1);
    EXPECT_GT(unchanged.load(), 0);
    EXPECT_GE(runtime.loads().size(), static_cast<std::size_t>(rounds));
}

}  // namespace
}  // namespace murmurline
