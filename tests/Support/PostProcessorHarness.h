#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

#include "Concurrency/JoinHandle.h"
#include "Concurrency/ManualClock.h"
#include "Concurrency/ManualExecutor.h"
#include "Concurrency/Strand.h"
#include "Support/ScriptedLanguageModelRuntime.h"
#include "Transcription/TranscriptPostProcessor.h"

namespace murmurline {

// A hub client for runtimes that never download: it knows the folder layout and refuses the
// network.
class OfflineModelHubClient final : public ModelHubClient {
public:
    explicit OfflineModelHubClient(std::filesystem::path base) : base_(std::move(base)) {}
    std::filesystem::path localRepositoryFolder(std::string_view repositoryId) const override {
        return repositoryFolder(base_, repositoryId);
    }
    std::filesystem::path downloadSnapshot(const Repository&, const std::vector<std::string>&,
                                           const ProgressHandler&, std::stop_token) override {
        throw DownloadError(DownloadError::Reason::network, "No network in tests.");
    }

private:
    std::filesystem::path base_;
};

// A `TranscriptPostProcessor` over the scripted runtime, with everything on manual executors:
// `loop` runs the service and the main thread, `loads` the model loads (so a test decides when
// a load happens), and the inference lane is a strand over `loop`.
struct PostProcessorHarness {
    PostProcessorHarness() {
        std::string pattern = (std::filesystem::temp_directory_path() / "post-processor-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        cacheRoot = pattern;
        processor = std::make_unique<TranscriptPostProcessor>(TranscriptPostProcessor::Services{
            runtime,
            [](const std::filesystem::path& base) {
                return std::make_unique<OfflineModelHubClient>(base);
            },
            loop, loads, lane, clock, cacheRoot});
    }
    ~PostProcessorHarness() {
        settle();
        processor.reset();
        std::filesystem::remove_all(cacheRoot);
    }

    // Runs the loop and the loads until neither has work.
    void settle() {
        while (loop.runUntilIdle() + loads.runUntilIdle() > 0) {
        }
    }

    template <class T>
    JoinHandle<T> start(Task<T> task) {
        return spawn(loop, std::move(task));
    }

    // Runs `task` with every executor settled and gives its result (or throws its error).
    template <class T>
    T run(Task<T> task) {
        auto handle = start(std::move(task));
        settle();
        if (!handle.isDone()) throw std::logic_error("the task did not finish");
        if constexpr (std::is_void_v<T>)
            handle.result();
        else
            return handle.result();
    }

    // A progress handler that keeps what it is told.
    ModelPreparationProgressHandler recorder(std::vector<ModelPreparationUpdate>& updates) {
        return [this, &updates](const ModelPreparationUpdate& update) {
            std::lock_guard lock(updatesMutex);
            updates.push_back(update);
        };
    }

    std::filesystem::path modelFolder() const {
        return TranscriptPostProcessor::modelFolder(PostProcessingModel::qwen3_0_6b, cacheRoot);
    }

    // Writes a complete-looking model folder.
    void placeModelOnDisk() const {
        const auto folder = modelFolder();
        std::filesystem::create_directories(folder);
        for (const char* name : {"config.json", "tokenizer.json", "tokenizer_config.json",
                                 "model.safetensors"})
            std::ofstream(folder / name) << "{}";
    }

    ManualExecutor loop;
    ManualExecutor loads;
    Strand lane{loop};
    ManualClock clock;
    ScriptedLanguageModelRuntime runtime;
    std::filesystem::path cacheRoot;
    std::unique_ptr<TranscriptPostProcessor> processor;
    std::mutex updatesMutex;
};

}  // namespace murmurline
