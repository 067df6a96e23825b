#include <gtest/gtest.h>

#include <fstream>

#include "Concurrency/CancellationError.h"
#include "Models/MurmurlineError.h"
#include "Support/PostProcessorHarness.h"
#include "Support/HomelessFolderCases.h"
#include "Support/TemporaryFolder.h"

namespace murmurline {
namespace {

namespace fs = std::filesystem;
constexpr auto qwen = PostProcessingModel::qwen3_0_6b;
using Update = ModelPreparationUpdate;
using Configuration = LanguageModelRuntime::ModelConfiguration;

class TranscriptPostProcessorPreparation : public ::testing::Test {
protected:
    JoinHandle<void> prepare(std::vector<Update>* updates = nullptr) {
        return h.start(h.processor->prepare(qwen, updates ? h.recorder(*updates) : nullptr));
    }
    JoinHandle<void> unload() { return h.start(h.processor->cancelPreparationAndUnload()); }

    PostProcessorHarness h;
};

TEST_F(TranscriptPostProcessorPreparation, ReportsEveryStageOfAFirstLoadAndOnlyReadyAfterwards) {
    h.runtime.scriptLoad({{0.0, 0.5, 1.0}, nullptr, nullptr, false});
    std::vector<Update> first;
    auto preparing = prepare(&first);
    h.settle();
    ASSERT_TRUE(preparing.isDone());
    preparing.result();
    EXPECT_EQ(first, (std::vector<Update>{{0.01, "Checking Qwen3 0.6B\u2026"},
                                          {0.02, "Downloading Qwen3 0.6B\u2026"},
                                          {0.485, "Downloading Qwen3 0.6B\u2026"},
                                          {0.97, "Loading Qwen3 0.6B\u2026"},
                                          {1.0, "Ready"}}));
    // Not on disk: the runtime is given the hub repository.
    ASSERT_EQ(h.runtime.loads().size(), 1u);
    EXPECT_EQ(h.runtime.loads()[0].configuration, Configuration::qwen3_0_6b_4bit());

    std::vector<Update> second;
    prepare(&second);
    h.settle();
    EXPECT_EQ(second, (std::vector<Update>{{1.0, "Ready"}}));
    EXPECT_EQ(h.runtime.loads().size(), 1u);
}

TEST_F(TranscriptPostProcessorPreparation, PassesTheDownloadsByteCountsOn) {
    using LoadProgress = LanguageModelRuntime::LoadProgress;
    h.runtime.scriptLoad({{LoadProgress(0.5, {300, 600, 1, 3}), LoadProgress(1.0)}, nullptr, nullptr, false});
    std::vector<Update> updates;
    auto preparing = prepare(&updates);
    h.settle();
    preparing.result();
    EXPECT_EQ(updates, (std::vector<Update>{{0.01, "Checking Qwen3 0.6B…"},
                                            {0.485, "Downloading Qwen3 0.6B…", 300, 600},
                                            {0.97, "Loading Qwen3 0.6B…"},
                                            {1.0, "Ready"}}));
}

TEST_F(TranscriptPostProcessorPreparation, ASecondCallerJoinsTheLoadInFlight) {
    std::vector<Update> first, second;
    auto a = prepare(&first);
    auto b = prepare(&second);
    h.loop.runUntilIdle();  // both are waiting; the load has not run
    EXPECT_FALSE(a.isDone());
    EXPECT_FALSE(b.isDone());
    h.settle();
    a.result();
    b.result();
    EXPECT_EQ(h.runtime.loads().size(), 1u);
    EXPECT_EQ(second, (std::vector<Update>{{0.98, "Loading Qwen3 0.6B\u2026"}, {1.0, "Ready"}}));
    EXPECT_EQ(first.back(), Update(1.0, "Ready"));
}

TEST_F(TranscriptPostProcessorPreparation, AnUnloadDuringTheLoadCancelsTheWaitingCaller) {
    for (const bool loadNoticesTheStop : {true, false}) {
        PostProcessorHarness fresh;
        fresh.runtime.scriptLoad({{0.5}, nullptr, nullptr, !loadNoticesTheStop});
        auto waiting = fresh.start(fresh.processor->prepare(qwen, nullptr));
        fresh.loop.runUntilIdle();
        fresh.start(fresh.processor->cancelPreparationAndUnload());
        fresh.loop.runUntilIdle();
        fresh.settle();
        ASSERT_TRUE(waiting.isDone());
        EXPECT_THROW(waiting.result(), CancellationError) << loadNoticesTheStop;

        // Nothing was installed: the next preparation loads again.
        std::vector<Update> next;
        fresh.run(fresh.processor->prepare(qwen, fresh.recorder(next)));
        EXPECT_EQ(next.front(), Update(0.01, "Checking Qwen3 0.6B\u2026")) << loadNoticesTheStop;
        EXPECT_EQ(fresh.runtime.loads().size(), 2u) << loadNoticesTheStop;
    }
}

TEST_F(TranscriptPostProcessorPreparation, AFailedLoadIsReportedAndNotJoinedLater) {
    h.runtime.scriptLoad(
        {{}, std::make_exception_ptr(std::runtime_error("The weights are damaged.")), nullptr, false});
    auto failed = prepare();
    h.settle();
    try {
        failed.result();
        FAIL() << "the load succeeded";
    } catch (const MurmurlineError& error) {
        EXPECT_EQ(error.errorCase(), MurmurlineError::Case::modelCouldNotLoad);
        EXPECT_EQ(error.errorDescription(),
                  "The model could not be loaded: Qwen3 0.6B could not be prepared. The weights "
                  "are damaged.");
    }
    h.run(h.processor->prepare(qwen, nullptr));
    EXPECT_EQ(h.runtime.loads().size(), 2u);
}

// A cancelled caller still settles the job it waited for: the next preparation neither joins
// a job that already failed nor finds a finished load left uninstalled.
TEST(TranscriptPostProcessorCancelledCaller, SettlesTheLoadItWaitedFor) {
    const struct {
        const char* name;
        bool loadFails;
        std::vector<Update> next;
        std::size_t loads;
    } cases[] = {
        {"the load then fails", true,
         {{0.01, "Checking Qwen3 0.6B\u2026"}, {1.0, "Ready"}}, 2},
        {"the load then succeeds", false, {{1.0, "Ready"}}, 1},
    };
    for (const auto& c : cases) {
        PostProcessorHarness h;
        if (c.loadFails)
            h.runtime.scriptLoad(
                {{}, std::make_exception_ptr(std::runtime_error("The weights are damaged.")), nullptr, false});
        auto impatient = h.start(h.processor->prepare(qwen, nullptr));
        h.loop.runUntilIdle();
        impatient.cancel();
        h.settle();
        ASSERT_TRUE(impatient.isDone()) << c.name;
        EXPECT_THROW(impatient.result(), CancellationError) << c.name;

        std::vector<Update> next;
        EXPECT_NO_THROW(h.run(h.processor->prepare(qwen, h.recorder(next)))) << c.name;
        EXPECT_EQ(next, c.next) << c.name;
        EXPECT_EQ(h.runtime.loads().size(), c.loads) << c.name;
    }
}

// While one caller's cancellation leaves the load running, a caller that joins it meanwhile
// gets the model.
TEST_F(TranscriptPostProcessorPreparation, ACancelledCallerLeavesTheLoadRunningForTheNext) {
    auto impatient = prepare();
    h.loop.runUntilIdle();
    impatient.cancel();
    h.loop.runUntilIdle();

    std::vector<Update> later;
    h.run(h.processor->prepare(qwen, h.recorder(later)));
    EXPECT_EQ(h.runtime.loads().size(), 1u);
    EXPECT_EQ(later, (std::vector<Update>{{0.98, "Loading Qwen3 0.6B\u2026"}, {1.0, "Ready"}}));
    ASSERT_TRUE(impatient.isDone());
    EXPECT_THROW(impatient.result(), CancellationError);
}

TEST_F(TranscriptPostProcessorPreparation, AModelOnDiskLoadsFromItsFolder) {
    h.placeModelOnDisk();
    std::vector<Update> updates;
    h.run(h.processor->prepare(qwen, h.recorder(updates)));
    ASSERT_EQ(h.runtime.loads().size(), 1u);
    EXPECT_EQ(h.runtime.loads()[0].configuration, Configuration::folder(h.modelFolder()));
    EXPECT_EQ(updates, (std::vector<Update>{{0.01, "Checking Qwen3 0.6B\u2026"}, {1.0, "Ready"}}));
}

// Files that pass the presence test but do not load are reported, and the next preparation
// tries again instead of keeping a broken model.
TEST_F(TranscriptPostProcessorPreparation, AModelOnDiskThatFailsToLoadIsReportedEachTime) {
    h.placeModelOnDisk();
    for (int attempt = 0; attempt < 2; ++attempt) {
        h.runtime.scriptLoad({{}, std::make_exception_ptr(std::runtime_error("Truncated weights.")),
                              nullptr, false});
        auto preparing = prepare();
        h.settle();
        EXPECT_THROW(preparing.result(), MurmurlineError) << attempt;
    }
    EXPECT_EQ(h.runtime.loads().size(), 2u);
    // Polishing prepares first, and reports the same failure instead of polishing nothing.
    h.runtime.scriptLoad(
        {{}, std::make_exception_ptr(std::runtime_error("Truncated weights.")), nullptr, false});
    EXPECT_THROW(h.run(h.processor->polish("Hello there.", qwen)), MurmurlineError);
    EXPECT_EQ(h.runtime.callCount(), 0u);
}

class ModelPresence : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = harness_.modelFolder();
        fs::create_directories(folder_);
    }
    void write(const std::string& name, const std::string& contents) {
        std::ofstream(folder_ / name) << contents;
    }
    bool present() const {
        return TranscriptPostProcessor::isModelDownloaded(qwen, harness_.cacheRoot);
    }

    PostProcessorHarness harness_;
    fs::path folder_;
};

TEST_F(ModelPresence, RequiresEveryFileNonEmptyAndVisibleWeights) {
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        bool present;
    } cases[] = {
        {"complete",
         {{"config.json", "{}"}, {"tokenizer.json", "{}"}, {"tokenizer_config.json", "{}"},
          {"model.safetensors", "w"}},
         true},
        {"empty tokenizer_config.json",
         {{"config.json", "{}"}, {"tokenizer.json", "{}"}, {"tokenizer_config.json", ""},
          {"model.safetensors", "w"}},
         false},
        {"empty weights",
         {{"config.json", "{}"}, {"tokenizer.json", "{}"}, {"tokenizer_config.json", "{}"},
          {"model.safetensors", ""}},
         false},
        {"upper-case extension",
         {{"config.json", "{}"}, {"tokenizer.json", "{}"}, {"tokenizer_config.json", "{}"},
          {"model.SAFETENSORS", "w"}},
         false},
        {"hidden weights",
         {{"config.json", "{}"}, {"tokenizer.json", "{}"}, {"tokenizer_config.json", "{}"},
          {".model.safetensors", "w"}},
         false},
        {"only a download in progress",
         {{"config.json", "{}"}, {"tokenizer.json", "{}"}, {"tokenizer_config.json", "{}"},
          {".model.safetensors.incomplete.a1b2c3", "w"}},
         false},
        {"missing config.json",
         {{"tokenizer.json", "{}"}, {"tokenizer_config.json", "{}"}, {"model.safetensors", "w"}},
         false},
    };
    for (const auto& c : cases) {
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        for (const auto& [name, contents] : c.files) write(name, contents);
        EXPECT_EQ(present(), c.present) << c.name;
    }
    fs::remove_all(folder_);
    EXPECT_FALSE(present()) << "missing folder";
}

TEST(ModelLocation, KeepsTheModelUnderTheUsersDataFolder) {
    const char* saved = std::getenv("XDG_DATA_HOME");
    const std::string restore = saved ? saved : "";
    ::setenv("XDG_DATA_HOME", "/data/home", 1);
    EXPECT_EQ(TranscriptPostProcessor::modelCacheRoot(), fs::path("/data/home/Vocalith/Models/HuggingFace"));
    EXPECT_EQ(TranscriptPostProcessor::modelFolder(qwen, TranscriptPostProcessor::modelCacheRoot()),
              fs::path("/data/home/Vocalith/Models/HuggingFace/models/mlx-community/Qwen3-0.6B-4bit"));
    if (saved)
        ::setenv("XDG_DATA_HOME", restore.c_str(), 1);
    else
        ::unsetenv("XDG_DATA_HOME");
}

TEST(ModelLocation, WithoutAHomeFolderKeepsTheModelInAUsableTemporaryFolder) {
    TemporaryFolder places;
    for (const auto& c : homelessFolderCases(places.path())) {
        const auto environment = c.environment("XDG_DATA_HOME");
        EXPECT_EQ(TranscriptPostProcessor::modelCacheRoot(), c.folder / "Vocalith" / "Models" / "HuggingFace")
            << c.name;
    }
}

}  // namespace
}  // namespace murmurline
