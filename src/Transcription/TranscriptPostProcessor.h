#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Concurrency/Clock.h"
#include "Concurrency/Executor.h"
#include "Concurrency/JoinHandle.h"
#include "Concurrency/Strand.h"
#include "Concurrency/Task.h"
#include "Models/ModelPreparationUpdate.h"
#include "Models/PostProcessingModel.h"
#include "Platform/LanguageModelRuntime.h"
#include "Platform/ModelHubClient.h"
#include "Transcription/PostProcessingCallRecord.h"
#include "Transcription/PromptPrefixCache.h"
#include "Transcription/TranscriptPolishing.h"

namespace murmurline {

// The serial owner of the polishing language model: finds it on disk, downloads it when
// absent, loads, keeps and unloads it, and polishes whole transcripts and live segments with
// it under the polish policy's acceptance rules.
//
// Its state lives on its strand; an operation that waits (for the load, for the model) lets
// the others run, and consistency rests on the load's identifier and on re-testing the loaded
// state after each wait. Every generation, with every read and write of the prompt cache, runs
// on one serial inference lane shared by the whole process, whatever container it uses: an
// unload followed by a new load can leave an old generation running, and it must neither run
// beside the new one nor leave its caches for the new model.
class TranscriptPostProcessor final : public TranscriptPolishing {
public:
    static constexpr std::string_view checkingStatus = "Checking Qwen3 0.6B\u2026";
    static constexpr std::string_view downloadingStatus = "Downloading Qwen3 0.6B\u2026";
    static constexpr std::string_view loadingStatus = "Loading Qwen3 0.6B\u2026";
    static constexpr std::string_view readyStatus = "Ready";
    static constexpr std::string_view couldNotPrepareDetail = "Qwen3 0.6B could not be prepared. ";
    static constexpr std::string_view unavailableDetail = "Qwen3 0.6B is unavailable.";

    static constexpr std::array<std::string_view, 3> requiredModelFiles{
        "config.json", "tokenizer.json", "tokenizer_config.json"};
    static constexpr std::string_view weightsExtension = ".safetensors";
    static constexpr std::array<std::string_view, 3> modelCacheFolders{"Vocalith", "Models",
                                                                       "HuggingFace"};

    static constexpr std::size_t wholeTextChunkCharacters = 2400;
    static constexpr std::size_t maximumCallRecords = 512;
    static constexpr std::string_view thinkingTemplateVariable = "enable_thinking";

    enum class PromptKind { polish, recovery };

    struct GenerationOutput {
        std::string output;
        int promptTokenCount = 0;
        int reusedPromptTokenCount = 0;
        int generatedTokenCount = 0;
        double promptSeconds = 0;
        double generationSeconds = 0;
    };

    struct ModelResponse {
        std::string candidate;
        std::string rawOutput;
        int promptTokenCount = 0;
        int reusedPromptTokenCount = 0;
        int generatedTokenCount = 0;
        double promptSeconds = 0;
        double generationSeconds = 0;
        Timestamp startedAt{};
        Timestamp finishedAt{};
    };

    using HubClientFactory =
        std::function<std::unique_ptr<ModelHubClient>(const std::filesystem::path& downloadBase)>;

    struct Services {
        LanguageModelRuntime& runtime;
        HubClientFactory makeHubClient;
        // Where the service's strand runs.
        Executor& executor;
        // Where loads run; they block a thread for as long as they take.
        Executor& loadExecutor;
        // The process's one serial executor for generations.
        Executor& inferenceLane;
        const Clock& clock;
        std::filesystem::path modelCacheRoot = TranscriptPostProcessor::modelCacheRoot();
    };

    explicit TranscriptPostProcessor(Services services);
    ~TranscriptPostProcessor() override;

    // For the end of the process: stops the load in flight, whose waiting callers then end
    // with a cancellation. Called on the service's executor while none of its operations
    // runs (the main thread once its loop has ended).
    void shutDown();
    TranscriptPostProcessor(const TranscriptPostProcessor&) = delete;
    TranscriptPostProcessor& operator=(const TranscriptPostProcessor&) = delete;

    // Returns once the model is loaded, reporting progress to `progressHandler` (from any
    // thread). Joins a load in flight. Fails with `MurmurlineError::modelCouldNotLoad`, or with
    // `CancellationError` when the load was cancelled or superseded, or the caller cancelled.
    Task<void> prepare(PostProcessingModel model, ModelPreparationProgressHandler progressHandler);

    // Cancels any load, forgets the loaded model and empties the prompt cache.
    Task<void> cancelPreparationAndUnload();

    // The diagnostics of the model calls since the last drain, oldest first; empties the list.
    Task<std::vector<PostProcessingCallRecord>> drainCallRecords();

    Task<std::string> polish(std::string text, PostProcessingModel model) override;
    Task<std::string> polishStreamingSegment(std::string segment, std::string precedingContext,
                                             std::string followingContext,
                                             PostProcessingModel model) override;

    // The user's data folder (XDG_DATA_HOME, else ~/.local/share) with "Vocalith", "Models"
    // and "HuggingFace" appended: the hub client's download base.
    static std::filesystem::path modelCacheRoot();
    static std::filesystem::path modelFolder(PostProcessingModel model,
                                             const std::filesystem::path& cacheRoot);
    // The folder configuration when the model is on disk, otherwise the hub repository.
    static LanguageModelRuntime::ModelConfiguration loadingConfiguration(
        PostProcessingModel model, const std::filesystem::path& cacheRoot);
    // Whether the model's files are present and non-empty. Downloads appear under their names
    // only when complete, so a present file is a whole file.
    static bool isModelDownloaded(PostProcessingModel model);
    static bool isModelDownloaded(PostProcessingModel model, const std::filesystem::path& cacheRoot);
    static bool isNonemptyFile(const std::filesystem::path& path);

    // One generation over `promptTokens` inside the container's exclusive access, reusing the
    // cached prompt prefix of the same container.
    static GenerationOutput generate(std::span<const int> promptTokens,
                                     const LanguageModelRuntime::GenerationParameters& parameters,
                                     LanguageModelRuntime::ModelContext& context,
                                     PromptPrefixCache& promptCache,
                                     PromptPrefixCache::ContainerId container, const Clock& clock);

    static LanguageModelRuntime::GenerationParameters generationParameters(std::string_view source);

private:
    struct LoadedContainer {
        std::shared_ptr<LanguageModelRuntime::ModelContainer> container;
        PromptPrefixCache::ContainerId id = 0;
    };
    struct Loading {
        JoinHandle<std::shared_ptr<LanguageModelRuntime::ModelContainer>> task;
        PostProcessingModel model;
        std::uint64_t operationID = 0;
    };

    bool isLoaded(PostProcessingModel model) const;
    Task<LoadedContainer> preparedContainer(PostProcessingModel model);
    Task<void> finishLoading(JoinHandle<std::shared_ptr<LanguageModelRuntime::ModelContainer>> task,
                             PostProcessingModel model, std::uint64_t operationID,
                             ModelPreparationProgressHandler progressHandler);
    void clearLoadingState(std::uint64_t operationID);
    void forgetModel();

    Task<std::string> polishChunk(std::string chunk, LoadedContainer container, bool allowFallback);
    Task<std::string> runDisfluencyRecovery(std::string text, LoadedContainer container);
    Task<ModelResponse> respond(PromptKind kind, std::string prompt, std::string source,
                                LoadedContainer container);
    void record(const ModelResponse& response, PostProcessingCallRecord::Stage stage,
                PostProcessingCallRecord::Outcome outcome, const std::string& source);

    LanguageModelRuntime& runtime_;
    HubClientFactory makeHubClient_;
    Strand strand_;
    Executor& loadExecutor_;
    Executor& inferenceLane_;
    const Clock& clock_;
    std::filesystem::path cacheRoot_;

    std::optional<LoadedContainer> modelContainer_;
    // Whether the installed model's files were on disk when it was installed.
    bool installedFromDisk_ = false;
    std::optional<PostProcessingModel> loadedModel_;
    std::optional<Loading> loading_;
    std::uint64_t nextOperationID_ = 1;
    PromptPrefixCache::ContainerId nextContainerID_ = 1;
    // Touched only on the inference lane, and shared with the lane's jobs, which may run after
    // the service is gone.
    std::shared_ptr<PromptPrefixCache> promptCache_;
    std::deque<PostProcessingCallRecord> callRecords_;
};

}  // namespace murmurline
