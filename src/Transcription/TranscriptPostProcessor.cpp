#include "Transcription/TranscriptPostProcessor.h"

#include <cstdlib>
#include <system_error>
#include <utility>
#include <variant>

#include "Concurrency/Cancellation.h"
#include "Concurrency/CancellationError.h"
#include "Concurrency/ResumeOn.h"
#include "Models/MurmurlineError.h"
#include "Platform/TemporaryFolders.h"
#include "Transcription/PolishingPrompts.h"
#include "Transcription/TranscriptPolishPolicy.h"

namespace murmurline {
namespace {

using ModelContainer = LanguageModelRuntime::ModelContainer;
using ModelConfiguration = LanguageModelRuntime::ModelConfiguration;

void report(const ModelPreparationProgressHandler& handler, std::string_view status,
            double fraction) {
    if (handler) handler(ModelPreparationUpdate(fraction, std::string(status)));
}

std::string joinedWithSpaces(const std::vector<std::string>& parts) {
    std::string joined;
    for (const auto& part : parts) {
        if (!joined.empty()) joined += ' ';
        joined += part;
    }
    return joined;
}

std::string_view repositoryOf(PostProcessingModel model) {
    switch (model) {
    case PostProcessingModel::qwen3_0_6b: return ModelConfiguration::qwen3_0_6b_4bitRepository;
    }
    return {};
}

ModelConfiguration builtInConfiguration(PostProcessingModel model) {
    switch (model) {
    case PostProcessingModel::qwen3_0_6b: return ModelConfiguration::qwen3_0_6b_4bit();
    }
    return ModelConfiguration::qwen3_0_6b_4bit();
}

// The load itself, a job of its own on the load executor: cancelling a caller that waits for
// it does not stop it; an unload or a newer load does.
Task<std::shared_ptr<ModelContainer>> loadModel(LanguageModelRuntime& runtime,
                                                std::shared_ptr<ModelHubClient> hub,
                                                ModelConfiguration configuration,
                                                ModelPreparationProgressHandler handler) {
    const std::stop_token stop = co_await currentStopToken();
    const auto progress = [handler](const LanguageModelRuntime::LoadProgress& load) {
        if (!handler) return;
        const double fraction = load.fractionCompleted;
        const double scaled = std::min(std::max(0.97 * fraction, 0.02), 0.97);
        const auto status = fraction < 1 ? TranscriptPostProcessor::downloadingStatus
                                         : TranscriptPostProcessor::loadingStatus;
        if (load.download)
            handler(ModelPreparationUpdate(scaled, std::string(status), load.download->completedBytes,
                                           load.download->totalBytes));
        else
            report(handler, status, scaled);
    };
    auto container = runtime.loadContainer(*hub, configuration, progress, stop);
    if (!container) throw std::runtime_error("The language-model runtime returned no model.");
    co_return container;
}

LanguageModelRuntime::ChatInput chat(TranscriptPostProcessor::PromptKind kind,
                                     const std::string& prompt) {
    using Role = LanguageModelRuntime::ChatMessage::Role;
    const bool polishing = kind == TranscriptPostProcessor::PromptKind::polish;
    LanguageModelRuntime::ChatInput input;
    input.messages.push_back({Role::system,
                              std::string(polishing ? PolishingPrompts::copyEditingSystemPrompt
                                                    : PolishingPrompts::repetitionRemovalSystemPrompt)});
    const auto history = polishing ? TranscriptPolishPolicy::fewShotHistory()
                                   : TranscriptPolishPolicy::recoveryHistory();
    for (const auto& exchange : history) {
        input.messages.push_back({Role::user, std::string(exchange.user)});
        input.messages.push_back({Role::assistant, std::string(exchange.assistant)});
    }
    input.messages.push_back({Role::user, prompt});
    input.templateVariables.emplace(std::string(TranscriptPostProcessor::thinkingTemplateVariable),
                                    false);
    return input;
}

}  // namespace

TranscriptPostProcessor::TranscriptPostProcessor(Services services)
    : runtime_(services.runtime),
      makeHubClient_(std::move(services.makeHubClient)),
      strand_(services.executor),
      loadExecutor_(services.loadExecutor),
      inferenceLane_(services.inferenceLane),
      clock_(services.clock),
      cacheRoot_(std::move(services.modelCacheRoot)),
      promptCache_(std::make_shared<PromptPrefixCache>(PromptPrefixCache::defaultMinimumReusableTokens)) {}

TranscriptPostProcessor::~TranscriptPostProcessor() { shutDown(); }

void TranscriptPostProcessor::shutDown() {
    if (loading_) loading_->task.cancel();
}

// ---- Preparation -------------------------------------------------------------------------

bool TranscriptPostProcessor::isLoaded(PostProcessingModel model) const {
    return loadedModel_ == model && modelContainer_.has_value();
}

Task<void> TranscriptPostProcessor::prepare(PostProcessingModel model,
                                            ModelPreparationProgressHandler progressHandler) {
    co_await onStrand(strand_);
    // A model whose files have gone since it was loaded from them is loaded again, which
    // fetches them; polishing calls (without a handler) keep using it.
    const bool filesGone = progressHandler && installedFromDisk_ && !isModelDownloaded(model, cacheRoot_);
    if (isLoaded(model) && !filesGone) {
        report(progressHandler, readyStatus, 1.0);
        co_return;
    }
    if (loading_ && loading_->model == model) {
        report(progressHandler, loadingStatus, 0.98);
        const Loading joined = *loading_;
        co_await finishLoading(joined.task, joined.model, joined.operationID,
                               std::move(progressHandler));
        co_return;
    }

    if (loading_) loading_->task.cancel();
    loading_.reset();
    forgetModel();
    report(progressHandler, checkingStatus, 0.01);

    std::shared_ptr<ModelHubClient> hub = makeHubClient_(cacheRoot_);
    auto configuration = loadingConfiguration(model, cacheRoot_);
    auto task = spawn(loadExecutor_,
                      loadModel(runtime_, std::move(hub), std::move(configuration), progressHandler));
    const std::uint64_t operationID = nextOperationID_++;
    loading_ = Loading{task, model, operationID};
    co_await finishLoading(std::move(task), model, operationID, std::move(progressHandler));
}

Task<void> TranscriptPostProcessor::finishLoading(
    JoinHandle<std::shared_ptr<ModelContainer>> task, PostProcessingModel model,
    std::uint64_t operationID, ModelPreparationProgressHandler progressHandler) {
    // Every caller takes the job's outcome, even one cancelled meanwhile: the loading state is
    // then settled by whoever waited, so a finished job is never left recorded for the next
    // caller to join, and a finished load is never left uninstalled.
    std::shared_ptr<ModelContainer> container;
    std::exception_ptr failure;
    try {
        container = co_await task.uncancellable();
    } catch (...) {
        failure = std::current_exception();
    }
    const bool callerCancelled = co_await isCancellationRequested();

    if (container) {
        if (loading_ && loading_->operationID == operationID) {
            modelContainer_ = LoadedContainer{std::move(container), nextContainerID_++};
            loadedModel_ = model;
            installedFromDisk_ = isModelDownloaded(model, cacheRoot_);
            clearLoadingState(operationID);
        }
        if (callerCancelled) throw CancellationError();
        if (!isLoaded(model)) throw CancellationError();
        report(progressHandler, readyStatus, 1.0);
        co_return;
    }
    clearLoadingState(operationID);
    if (callerCancelled) throw CancellationError();
    try {
        std::rethrow_exception(failure);
    } catch (const CancellationError&) {
        throw;
    } catch (...) {
        throw MurmurlineError::modelCouldNotLoad(std::string(couldNotPrepareDetail) +
                                                 describeError(std::current_exception()));
    }
}

void TranscriptPostProcessor::clearLoadingState(std::uint64_t operationID) {
    if (loading_ && loading_->operationID == operationID) loading_.reset();
}

void TranscriptPostProcessor::forgetModel() {
    modelContainer_.reset();
    loadedModel_.reset();
    inferenceLane_.post([cache = promptCache_] { cache->clear(); });
}

Task<void> TranscriptPostProcessor::cancelPreparationAndUnload() {
    co_await onStrand(strand_);
    if (loading_) loading_->task.cancel();
    loading_.reset();
    forgetModel();
}

Task<TranscriptPostProcessor::LoadedContainer> TranscriptPostProcessor::preparedContainer(
    PostProcessingModel model) {
    co_await prepare(model, nullptr);
    if (!isLoaded(model)) throw MurmurlineError::modelCouldNotLoad(std::string(unavailableDetail));
    co_return *modelContainer_;
}

// ---- Model location ----------------------------------------------------------------------

std::filesystem::path TranscriptPostProcessor::modelCacheRoot() {
    std::filesystem::path dataHome;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/')
        dataHome = xdg;
    else if (const char* home = std::getenv("HOME"); home && *home == '/')
        dataHome = std::filesystem::path(home) / ".local" / "share";
    else
        dataHome = TemporaryFolders::preferredFolder();
    for (const auto folder : modelCacheFolders) dataHome /= std::string(folder);
    return dataHome;
}

std::filesystem::path TranscriptPostProcessor::modelFolder(PostProcessingModel model,
                                                           const std::filesystem::path& cacheRoot) {
    const auto configuration = builtInConfiguration(model);
    if (const auto* folder = std::get_if<std::filesystem::path>(&configuration.source))
        return *folder;
    return ModelHubClient::repositoryFolder(cacheRoot, repositoryOf(model));
}

LanguageModelRuntime::ModelConfiguration TranscriptPostProcessor::loadingConfiguration(
    PostProcessingModel model, const std::filesystem::path& cacheRoot) {
    auto configuration = builtInConfiguration(model);
    if (!isModelDownloaded(model, cacheRoot)) return configuration;
    return ModelConfiguration::folder(modelFolder(model, cacheRoot));
}

bool TranscriptPostProcessor::isModelDownloaded(PostProcessingModel model) {
    return isModelDownloaded(model, modelCacheRoot());
}

bool TranscriptPostProcessor::isModelDownloaded(PostProcessingModel model,
                                                const std::filesystem::path& cacheRoot) {
    std::filesystem::path folder;
    try {
        folder = modelFolder(model, cacheRoot);
    } catch (const std::exception&) {
        return false;
    }
    for (const auto name : requiredModelFiles)
        if (!isNonemptyFile(folder / std::string(name))) return false;
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    if (error) return false;
    for (const auto& entry : entries) {
        const auto name = entry.path().filename().string();
        if (name.empty() || name.front() == '.') continue;
        if (entry.path().extension() == weightsExtension && isNonemptyFile(entry.path()))
            return true;
    }
    return false;
}

bool TranscriptPostProcessor::isNonemptyFile(const std::filesystem::path& path) {
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    if (error || !std::filesystem::is_regular_file(status)) return false;
    const auto size = std::filesystem::file_size(path, error);
    return !error && size > 0;
}

// ---- Polishing ---------------------------------------------------------------------------

Task<std::string> TranscriptPostProcessor::polish(std::string text, PostProcessingModel model) {
    co_await onStrand(strand_);
    const LoadedContainer container = co_await preparedContainer(model);
    std::vector<std::string> polished;
    for (auto& chunk : TranscriptPolishPolicy::chunks(text, wholeTextChunkCharacters)) {
        co_await checkCancellation();
        polished.push_back(co_await polishChunk(std::move(chunk), container, true));
    }
    co_return joinedWithSpaces(polished);
}

Task<std::string> TranscriptPostProcessor::polishStreamingSegment(std::string segment,
                                                                  std::string precedingContext,
                                                                  std::string followingContext,
                                                                  PostProcessingModel model) {
    using Stage = PostProcessingCallRecord::Stage;
    using Outcome = PostProcessingCallRecord::Outcome;
    co_await onStrand(strand_);
    const LoadedContainer container = co_await preparedContainer(model);
    const auto response = co_await respond(
        PromptKind::polish,
        TranscriptPolishPolicy::streamingPrompt(segment, precedingContext, followingContext),
        segment, container);
    if (TranscriptPolishPolicy::leaksStreamingContext(response.candidate, precedingContext,
                                                      followingContext)) {
        record(response, Stage::streaming, Outcome::contextLeaked, segment);
        co_return co_await polishChunk(std::move(segment), container, true);
    }
    if (auto projected = TranscriptPolishPolicy::conservativeProjection(response.candidate, segment)) {
        record(response, Stage::streaming, Outcome::accepted, segment);
        co_return std::move(*projected);
    }
    record(response, Stage::streaming, Outcome::projectionRejected, segment);
    co_return co_await polishChunk(std::move(segment), container, true);
}

Task<std::string> TranscriptPostProcessor::polishChunk(std::string chunk, LoadedContainer container,
                                                       bool allowFallback) {
    using Stage = PostProcessingCallRecord::Stage;
    using Outcome = PostProcessingCallRecord::Outcome;
    co_await checkCancellation();
    const Stage stage = allowFallback ? Stage::standalone : Stage::fallbackChunk;
    const auto response =
        co_await respond(PromptKind::polish, PolishingPrompts::chunkPrompt(chunk), chunk, container);
    if (auto projected = TranscriptPolishPolicy::conservativeProjection(response.candidate, chunk)) {
        record(response, stage, Outcome::accepted, chunk);
        if (TranscriptPolishPolicy::containsImmediateRepeatedSpeech(*projected))
            co_return co_await runDisfluencyRecovery(std::move(*projected), container);
        co_return std::move(*projected);
    }
    record(response, stage, Outcome::projectionRejected, chunk);
    if (allowFallback) {
        auto parts = TranscriptPolishPolicy::fallbackChunks(chunk);
        if (parts.size() > 1) {
            std::vector<std::string> polished;
            for (auto& part : parts) {
                const std::string result = co_await polishChunk(part, container, false);
                polished.push_back(TranscriptPolishPolicy::matchingSentenceBoundaries(result, part));
            }
            co_return joinedWithSpaces(polished);
        }
    }
    co_return co_await runDisfluencyRecovery(std::move(chunk), container);
}

Task<std::string> TranscriptPostProcessor::runDisfluencyRecovery(std::string text,
                                                                 LoadedContainer container) {
    using Stage = PostProcessingCallRecord::Stage;
    using Outcome = PostProcessingCallRecord::Outcome;
    const auto response = co_await respond(PromptKind::recovery, text, text, container);
    std::string candidate = TranscriptPolishPolicy::strippingEmphasisMarkup(response.candidate, text);
    if (TranscriptPolishPolicy::isAcceptable(candidate, text)) {
        if (const auto deletions =
                TranscriptPolishPolicy::orderedSubsetDeletionIndices(candidate, text)) {
            const auto tokens = TranscriptPolishPolicy::wordTokens(text);
            if (TranscriptPolishPolicy::deletionsAreWithinBudget(
                    *deletions, tokens, text, TranscriptPolishPolicy::DeletionBudget::recovery)) {
                record(response, Stage::recovery, Outcome::accepted, text);
                co_return candidate;
            }
        }
    }
    record(response, Stage::recovery, Outcome::recoveryRejected, text);
    co_return text;
}

LanguageModelRuntime::GenerationParameters TranscriptPostProcessor::generationParameters(
    std::string_view source) {
    LanguageModelRuntime::GenerationParameters parameters;
    parameters.prefillStepSize = 512;
    parameters.maximumTokens = int(TranscriptPolishPolicy::maximumOutputTokens(source));
    parameters.maximumKeyValueSize = std::nullopt;
    parameters.keyValueBits = std::nullopt;
    parameters.keyValueGroupSize = 64;
    parameters.quantizedKeyValueStart = 0;
    parameters.temperature = 0;
    parameters.topP = 1.0f;
    parameters.repetitionPenalty = std::nullopt;
    parameters.repetitionContextSize = 20;
    return parameters;
}

Task<TranscriptPostProcessor::ModelResponse> TranscriptPostProcessor::respond(
    PromptKind kind, std::string prompt, std::string source, LoadedContainer container) {
    co_await checkCancellation();
    const auto parameters = generationParameters(source);
    const auto input = chat(kind, prompt);
    const Timestamp startedAt = clock_.now();

    co_await resumeOn(inferenceLane_);
    GenerationOutput output;
    std::exception_ptr failure;
    try {
        output = container.container->perform([&](LanguageModelRuntime::ModelContext& context) {
            const auto tokens = context.prepareChatInput(input);
            return generate(tokens, parameters, context, *promptCache_, container.id, clock_);
        });
    } catch (...) {
        failure = std::current_exception();
    }
    const Timestamp finishedAt = clock_.now();
    co_await resumeOn(strand_);

    if (failure) std::rethrow_exception(failure);
    ModelResponse response;
    response.candidate = TranscriptPolishPolicy::cleanModelOutput(output.output, source);
    response.rawOutput = std::move(output.output);
    response.promptTokenCount = output.promptTokenCount;
    response.reusedPromptTokenCount = output.reusedPromptTokenCount;
    response.generatedTokenCount = output.generatedTokenCount;
    response.promptSeconds = output.promptSeconds;
    response.generationSeconds = output.generationSeconds;
    response.startedAt = startedAt;
    response.finishedAt = finishedAt;
    co_return response;
}

TranscriptPostProcessor::GenerationOutput TranscriptPostProcessor::generate(
    std::span<const int> promptTokens, const LanguageModelRuntime::GenerationParameters& parameters,
    LanguageModelRuntime::ModelContext& context, PromptPrefixCache& promptCache,
    PromptPrefixCache::ContainerId container, const Clock& clock) {
    const Timestamp start = clock.now();
    LanguageModelRuntime::KeyValueCacheList cache;
    int reused = 0;
    if (auto reuse = promptCache.reuse(container, promptTokens)) {
        cache = std::move(reuse->cache);
        reused = reuse->reusedTokenCount;
    } else {
        cache = context.makeCache(parameters);
    }
    const auto fed = promptTokens.subspan(std::size_t(reused));
    auto iterator = context.makeTokenIterator(fed, cache, parameters);
    const Timestamp prefilled = clock.now();

    GenerationOutput output;
    auto stream = context.generate(std::move(iterator), int(fed.size()));
    while (auto event = stream->next()) {
        if (const auto* chunk = std::get_if<LanguageModelRuntime::TextChunk>(&*event))
            output.output += chunk->text;
        else if (const auto* completion = std::get_if<LanguageModelRuntime::Completion>(&*event))
            output.generatedTokenCount = completion->generatedTokenCount;
    }
    stream.reset();
    const Timestamp finished = clock.now();

    promptCache.store(container, std::move(cache),
                      std::vector<int>(promptTokens.begin(), promptTokens.end()));
    output.promptTokenCount = int(promptTokens.size());
    output.reusedPromptTokenCount = reused;
    output.promptSeconds = toSeconds(prefilled - start);
    output.generationSeconds = toSeconds(finished - prefilled);
    return output;
}

// ---- Diagnostics -------------------------------------------------------------------------

void TranscriptPostProcessor::record(const ModelResponse& response,
                                     PostProcessingCallRecord::Stage stage,
                                     PostProcessingCallRecord::Outcome outcome,
                                     const std::string& source) {
    PostProcessingCallRecord entry;
    entry.stage = stage;
    entry.outcome = outcome;
    entry.sourceWordCount = int(TranscriptPolishPolicy::whitespaceWordCount(source));
    entry.promptTokenCount = response.promptTokenCount;
    entry.reusedPromptTokenCount = response.reusedPromptTokenCount;
    entry.generatedTokenCount = response.generatedTokenCount;
    entry.promptSeconds = response.promptSeconds;
    entry.generationSeconds = response.generationSeconds;
    entry.startedAt = response.startedAt;
    entry.finishedAt = response.finishedAt;
    entry.source = source;
    entry.output = response.candidate;
    callRecords_.push_back(std::move(entry));
    while (callRecords_.size() > maximumCallRecords) callRecords_.pop_front();
}

Task<std::vector<PostProcessingCallRecord>> TranscriptPostProcessor::drainCallRecords() {
    co_await onStrand(strand_);
    std::vector<PostProcessingCallRecord> drained(std::make_move_iterator(callRecords_.begin()),
                                                  std::make_move_iterator(callRecords_.end()));
    callRecords_.clear();
    co_return drained;
}

}  // namespace murmurline
