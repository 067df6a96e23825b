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

    constexpr int calls = 120;
    constexpr int unloads = 12;
    std::atomic<int> unchanged{0};
    std::latch done(calls + unloads);
    std::vector<std::thread> callers;
    for (int thread = 0; thread < 4; ++thread) {
        callers.emplace_back([&, thread] {
            for (int i = thread; i < calls; i += 4) {
                spawn(pool, polishAndCount(processor, "Sentence " + std::to_string(i) + " is here.",
                                           unchanged, done));
                if (i % 10 == 0) spawn(pool, unloadAndCount(processor, done));
            }
        });
    }
    for (auto& caller : callers) caller.join();
    done.wait();

    EXPECT_EQ(runtime.maximumOverlappingGenerations(), 1);
    EXPECT_GT(unchanged.load(), 0);
    EXPECT_GE(runtime.loads().size(), 2u);
}

}  // namespace
}  // namespace murmurline
