#include "Transcription/ModelRunner.h"

#include "Concurrency/ManualExecutor.h"
#include "Models/MurmurlineError.h"
#include "Support/ImmediateExecutor.h"
#include "Support/ManualRuntime.h"
#include "Support/ScriptedSpeechEngine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace murmurline {
namespace {

using Engine = SpeechRecognitionEngine;
using Phase = Engine::Progress::Phase;
using Updates = std::vector<ModelPreparationUpdate>;

// An engine error that must reach the caller as it is.
struct EngineFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct RunnerTest : ::testing::Test {
    ManualRuntime runtime;
    ManualExecutor engineThread;  // where the engine's blocking calls run, one step at a time
    ScriptedSpeechEngine engine;
    ModelRunner runner{engine, runtime.mainLoop, engineThread, runtime.clock};

    // Runs the main loop and the engine's thread until neither has anything left.
    void settle() {
        while (runtime.runUntilIdle() + engineThread.runUntilIdle() > 0) {
        }
    }
    ModelPreparationProgressHandler collect(Updates* updates) {
        return [updates](const ModelPreparationUpdate& update) { updates->push_back(update); };
    }
};

TEST_F(RunnerTest, CallersArrivingDuringAPreparationShareOneDownloadAndLoad) {
    engine.downloadProgress = {{0.3, Phase::downloading, 2, 5, ""},
                               {1.0, Phase::compiling, 5, 5, "Parakeet"},
                               {0.0, Phase::listing, 0, 0, ""}};
    engine.loadProgress = {{0.5, Phase::listing, 0, 0, ""}};
    Updates first, second;
    auto a = runtime.start(runner.prepare(EngineChoice::parakeet, collect(&first)));
    auto b = runtime.start(runner.prepare(EngineChoice::parakeet, collect(&second)));
    settle();

    EXPECT_EQ(first, (Updates{{0.01, "Checking model…"},
                              {0.3, "Downloading file 3 of 5…"},
                              {0.96, "Optimizing for this computer…"},
                              {0.02, "Checking model files…"},
                              {0.5, "Checking model files…"},
                              {0.97, "Loading model…"},
                              {1.0, "Ready"}}));
    EXPECT_EQ(second, (Updates{{0.98, "Loading model…"}, {1.0, "Ready"}}));
    EXPECT_EQ(engine.calls(), (std::vector<std::string>{"download", "load /models/parakeet-tdt-0.6b-v3",
                                                        "createRecognizer", "loadIntoRecognizer"}));
    a.result();
    b.result();

    Updates later;
    runtime.start(runner.prepare(EngineChoice::parakeet, collect(&later)));
    settle();
    EXPECT_EQ(later, (Updates{{1.0, "Ready"}}));
    EXPECT_EQ(engine.calls().size(), 4u);
}

TEST(ParakeetEngine, MapsEngineProgressToPreparationUpdates) {
    const struct {
        Engine::Progress progress;
        ModelPreparationUpdate expected;
    } cases[] = {
        {{0.4, Phase::downloading, 2, 5, ""}, {0.4, "Downloading file 3 of 5…"}},
        {{0.9, Phase::downloading, 5, 5, ""}, {0.9, "Downloading file 5 of 5…"}},
        {{0.0, Phase::downloading, 0, 3, ""}, {0.02, "Downloading file 1 of 3…"}},
        {{1.0, Phase::compiling, 0, 0, "Parakeet"}, {0.96, "Optimizing for this computer…"}},
        {{NAN, Phase::listing, 0, 0, ""}, {0.02, "Checking model files…"}},
        {{0.45, Phase::downloading, 1, 2, "", 120u << 20, 612u << 20},
         {0.45, "Downloading file 2 of 2…", 120u << 20, 612u << 20}},
        // Byte counts belong to downloads; another phase shows none.
        {{0.97, Phase::compiling, 2, 2, "Parakeet", 612u << 20, 612u << 20}, {0.96, "Optimizing for this computer…"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParakeetEngine::preparationUpdate(c.progress), c.expected) << c.expected.status();
}

TEST_F(RunnerTest, AFailedPreparationPassesTheEngineErrorOnAndTheNextCallStartsOver) {
    using Op = ScriptedSpeechEngine::Operation;
    for (const Op failing : {Op::download, Op::load, Op::createRecognizer, Op::loadIntoRecognizer}) {
        ScriptedSpeechEngine engine;
        ManualExecutor engineThread;
        ModelRunner runner(engine, runtime.mainLoop, engineThread, runtime.clock);
        engine.failNext(failing, std::make_exception_ptr(EngineFailure("disk full")));
        auto a = runtime.start(runner.prepare(EngineChoice::parakeet));
        auto b = runtime.start(runner.prepare(EngineChoice::parakeet));
        while (runtime.runUntilIdle() + engineThread.runUntilIdle() > 0) {
        }
        EXPECT_THROW(a.result(), EngineFailure) << static_cast<int>(failing);
        EXPECT_THROW(b.result(), EngineFailure) << static_cast<int>(failing);
        EXPECT_EQ(engine.callCount("download"), 1);

        auto retry = runtime.start(runner.transcribe({0.1f}, EngineChoice::parakeet));
        while (runtime.runUntilIdle() + engineThread.runUntilIdle() > 0) {
        }
        EXPECT_NO_THROW(retry.result()) << static_cast<int>(failing);
        EXPECT_EQ(engine.callCount("download"), 2) << static_cast<int>(failing);
    }
}

// A caller still waiting on a failed job resumes after a newer job has started; it must not
// clear that job, or the next caller starts a second download into the same folder.
TEST(ModelRunnerLoadingJob, ALateWaiterOfAFailedJobLeavesTheNewerJobInPlace) {
    ManualClock clock;
    ImmediateExecutor immediate;
    ManualExecutor engineThread;
    ScriptedSpeechEngine engine;
    ModelRunner runner(engine, immediate, engineThread, clock);
    engine.failNext(ScriptedSpeechEngine::Operation::download, std::make_exception_ptr(EngineFailure("offline")));

    JoinHandle<void> retried;
    auto retryOnFailure = [](ModelRunner* runner, Executor* executor, JoinHandle<void>* retried) -> Task<void> {
        try {
            co_await runner->prepare(EngineChoice::parakeet);
        } catch (const EngineFailure&) {
            *retried = spawn(*executor, runner->prepare(EngineChoice::parakeet));
        }
    };
    auto first = spawn(immediate, retryOnFailure(&runner, &immediate, &retried));
    auto late = spawn(immediate, runner.prepare(EngineChoice::parakeet));
    engineThread.runOne();  // the first download fails; the retry starts before the late waiter resumes
    ASSERT_TRUE(retried.isValid());
    EXPECT_THROW(late.result(), EngineFailure);

    auto joining = spawn(immediate, runner.prepare(EngineChoice::parakeet));
    engineThread.runUntilIdle();
    EXPECT_EQ(engine.callCount("download"), 2) << "one failed download and one retry, never two at once";
    EXPECT_NO_THROW(retried.result());
    EXPECT_NO_THROW(joining.result());
    EXPECT_TRUE(first.isDone());
}

// The engine's completion record decides presence: a download interrupted half-way leaves
// the model absent, and the next preparation downloads again instead of loading a fragment.
TEST_F(RunnerTest, AnInterruptedDownloadNeverCountsAsPresent) {
    engine.downloadProgress = {{0.5, Phase::downloading, 1, 2, ""}};
    engine.failNext(ScriptedSpeechEngine::Operation::download, std::make_exception_ptr(EngineFailure("connection reset")));
    EXPECT_FALSE(ParakeetEngine::isModelDownloaded(engine));
    auto interrupted = runtime.start(runner.prepare(EngineChoice::parakeet));
    settle();
    EXPECT_THROW(interrupted.result(), EngineFailure);
    EXPECT_FALSE(ParakeetEngine::isModelDownloaded(engine));
    EXPECT_EQ(engine.callCount("load"), 0);

    auto again = runtime.start(runner.prepare(EngineChoice::parakeet));
    settle();
    EXPECT_NO_THROW(again.result());
    EXPECT_EQ(engine.callCount("download"), 2);
    EXPECT_TRUE(ParakeetEngine::isModelDownloaded(engine));
}

TEST_F(RunnerTest, ACancelledCallerDoesNotStopTheLoadAndTheModelStaysLoaded) {
    auto cancelled = runtime.start(runner.prepare(EngineChoice::parakeet));
    runtime.runUntilIdle();
    engineThread.runOne();  // the download
    cancelled.cancel();
    settle();
    ASSERT_TRUE(cancelled.isDone());
    EXPECT_THROW(cancelled.result(), CancellationError);
    EXPECT_EQ(engine.callCount("loadIntoRecognizer"), 1);

    Updates updates;
    runtime.start(runner.prepare(EngineChoice::parakeet, collect(&updates)));
    settle();
    EXPECT_EQ(updates, (Updates{{1.0, "Ready"}}));
    EXPECT_EQ(engine.callCount("download"), 1);
}

TEST_F(RunnerTest, BatchRecognitionReturnsTheEngineTextWithAFreshDecoderStateEachTime) {
    engine.transcriber = [](std::span<const float> samples) {
        return " Um, " + std::to_string(samples.size()) + " samples ";
    };
    auto first = runtime.start(runner.transcribe(std::vector<float>(1600, 0.1f), EngineChoice::parakeet));
    auto second = runtime.start(runner.transcribe(std::vector<float>(800, 0.1f), EngineChoice::parakeet));
    settle();
    EXPECT_EQ(first.result(), " Um, 1600 samples ");
    EXPECT_EQ(second.result(), " Um, 800 samples ");
    EXPECT_EQ(engine.callCount("download"), 1);
    EXPECT_EQ(engine.callCount("recognize"), 2);

    engine.failNext(ScriptedSpeechEngine::Operation::recognize, std::make_exception_ptr(EngineFailure("decoder")));
    auto failing = runtime.start(runner.transcribe({0.1f}, EngineChoice::parakeet));
    settle();
    EXPECT_THROW(failing.result(), EngineFailure);
}

}  // namespace
}  // namespace murmurline
