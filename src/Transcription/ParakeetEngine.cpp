#include "Transcription/ParakeetEngine.h"

#include "Audio/LiveAudioAccumulator.h"
#include "Concurrency/CancellationError.h"
#include "Models/MurmurlineError.h"
#include "Transcription/StreamingEmissionTracker.h"
#include "Transcription/StreamingTranscriptPolicy.h"
#include "Transcription/TranscriptCleaner.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <fmt/format.h>

namespace murmurline {

namespace {

using Engine = SpeechRecognitionEngine;
constexpr auto modelVersion = Engine::ModelVersion::v3;
constexpr auto encoderPrecision = Engine::EncoderPrecision::int8;

void report(const ModelPreparationProgressHandler& handler, double fraction, std::string_view status) {
    if (handler) handler(ModelPreparationUpdate(fraction, std::string(status)));
}

Engine::ProgressCallback mappedProgress(const ModelPreparationProgressHandler& handler) {
    if (!handler) return {};
    return [handler](const Engine::Progress& progress) {
        handler(ParakeetEngine::preparationUpdate(progress));
    };
}

// Rules 3b and 3c of the stream: a usable chunk that matches what was adopted.
void validate(const LiveAudioChunk& chunk, const LiveAudioAccumulator& accumulator) {
    const auto& channels = chunk.channels();
    const bool usable = chunk.sampleRate() > 0 && !channels.empty() && !channels.front().empty() &&
                        std::all_of(channels.begin(), channels.end(), [&](const auto& channel) {
                            return channel.size() == channels.front().size();
                        });
    if (!usable) throw MurmurlineError::audioConversionFailed();
    if (const auto adopted = accumulator.sampleRate()) {
        if (!(std::abs(chunk.sampleRate() - *adopted) < ParakeetEngine::sampleRateTolerance) ||
            channels.size() != accumulator.channelCount())
            throw MurmurlineError::audioConversionFailed();
    }
}

}  // namespace

ParakeetEngine::ParakeetEngine(SpeechRecognitionEngine& engine, Executor& workers, Clock& clock)
    : engine_(engine), workers_(workers), clock_(clock) {}

bool ParakeetEngine::isModelDownloaded(const SpeechRecognitionEngine& engine) {
    return engine.isModelPresent(engine.defaultModelFolder(Engine::parakeetRepository), modelVersion,
                                 encoderPrecision);
}

ModelPreparationUpdate ParakeetEngine::preparationUpdate(const Engine::Progress& progress) {
    std::string status;
    switch (progress.phase) {
    case Engine::Progress::Phase::downloading:
        status = fmt::format("Downloading file {} of {}…",
                             std::min(progress.completedFiles + 1, progress.totalFiles), progress.totalFiles);
        break;
    case Engine::Progress::Phase::compiling: status = compilingStatus; break;
    case Engine::Progress::Phase::listing: status = listingStatus; break;
    }
    const double fraction = std::isnan(progress.fractionCompleted)
                                ? lowestEngineFraction
                                : std::clamp(progress.fractionCompleted, lowestEngineFraction,
                                             highestEngineFraction);
    if (progress.phase == Engine::Progress::Phase::downloading)
        return ModelPreparationUpdate(fraction, std::move(status), progress.completedBytes, progress.totalBytes);
    return ModelPreparationUpdate(fraction, std::move(status));
}

Task<ParakeetEngine::Loaded> ParakeetEngine::loadModel(SpeechRecognitionEngine* engine, Executor* workers,
                                                       ModelPreparationProgressHandler progressHandler) {
    const Engine::ProgressCallback progress = mappedProgress(progressHandler);
    const auto folder = engine->download(std::nullopt, false, modelVersion, encoderPrecision, progress);
    // Each step is a job of its own on the workers, so that nothing holds a worker between
    // two long engine calls longer than one of them.
    co_await resumeOn(*workers);
    auto models = engine->load(folder, modelVersion, encoderPrecision, progress);
    report(progressHandler, loadingFraction, loadingStatus);
    co_await resumeOn(*workers);
    auto recognizer = engine->createRecognizer();
    engine->loadIntoRecognizer(*recognizer, models);
    co_return Loaded{std::move(models), std::move(recognizer)};
}

Task<ParakeetEngine::Unit> ParakeetEngine::downloadFiles(SpeechRecognitionEngine* engine,
                                                         ModelPreparationProgressHandler progressHandler) {
    engine->download(std::nullopt, false, modelVersion, encoderPrecision, mappedProgress(progressHandler));
    co_return Unit{};
}

Task<void> ParakeetEngine::prepare(ModelPreparationProgressHandler progressHandler) {
    if (manager_) {
        // A model loaded in memory whose files have gone since is not ready for the next
        // start: its files are fetched again, and the loaded model stays in use meanwhile.
        if (!isModelDownloaded(engine_)) {
            report(progressHandler, checkingFraction, checkingStatus);
            co_await spawn(workers_, downloadFiles(&engine_, progressHandler));
        }
        report(progressHandler, 1.0, readyStatus);
        co_return;
    }
    JoinHandle<Loaded> job;
    if (loadingTask_) {
        report(progressHandler, joiningFraction, loadingStatus);
        job = *loadingTask_;
    } else {
        report(progressHandler, checkingFraction, checkingStatus);
        job = spawn(workers_, loadModel(&engine_, &workers_, progressHandler));
        loadingTask_ = job;
    }

    // The job's result is taken even by a caller cancelled meanwhile, so that a finished
    // load is never thrown away.
    std::optional<Loaded> loaded;
    std::exception_ptr failure;
    try {
        loaded.emplace(co_await job.uncancellable());
    } catch (...) {
        failure = std::current_exception();
    }
    // Every caller of one job clears it here; only the job it waited for may go, never a
    // newer one that a later call started after this job failed.
    const bool awaitedJobIsCurrent = loadingTask_ && *loadingTask_ == job;
    if (failure) {
        if (!manager_ && awaitedJobIsCurrent) loadingTask_.reset();
        std::rethrow_exception(failure);
    }
    if (!manager_) {
        models_ = loaded->models;
        manager_ = std::make_shared<Recognizer>(std::move(loaded->recognizer), workers_);
    }
    if (awaitedJobIsCurrent) loadingTask_.reset();
    co_await checkCancellation();
    report(progressHandler, 1.0, readyStatus);
}

Task<std::string> ParakeetEngine::recognize(SpeechRecognitionEngine* engine,
                                            std::shared_ptr<Recognizer> recognizer,
                                            std::vector<float> samples) {
    co_await resumeOn(recognizer->strand);
    const int layers = engine->decoderLayerCount(*recognizer->handle);
    auto state = engine->freshDecoderState(layers);
    auto result = engine->recognize(*recognizer->handle, samples, *state, std::nullopt);
    co_return std::move(result.text);
}

Task<void> ParakeetEngine::warm(SpeechRecognitionEngine* engine, std::shared_ptr<Recognizer> recognizer) {
    co_await resumeOn(recognizer->strand);
    engine->warm(*recognizer->handle);
}

Task<std::string> ParakeetEngine::transcribe(std::vector<float> samples) {
    if (!manager_) throw MurmurlineError::modelCouldNotLoad(std::string(notPreparedDetail));
    co_return co_await recognize(&engine_, manager_, std::move(samples));
}

Task<std::string> ParakeetEngine::transcribeStreaming(std::shared_ptr<LiveAudioStream> stream,
                                                      StableSegmentHandler onStableSegment,
                                                      CheckpointObserver onCheckpoint) {
    co_await prepare(nullptr);
    if (!manager_) throw MurmurlineError::modelCouldNotLoad(std::string(notPreparedDetail));
    const std::shared_ptr<Recognizer> recognizer = manager_;
    // The recording has just begun: the first dictation after a pause would otherwise find
    // the model as the idle machine left it. The audio waits in the stream meanwhile.
    co_await warm(&engine_, recognizer);

    LiveAudioAccumulator accumulator(engine_.resampler());
    StreamingEmissionTracker tracker;
    double nextCheckpointSeconds = firstCheckpointSeconds;

    for (;;) {
        std::optional<LiveAudioChunk> chunk;
        try {
            chunk = co_await stream->receive();
        } catch (const CancellationError&) {
            break;  // a cancelled job's stream ends; the end reports the cancellation
        }
        if (!chunk) break;
        co_await checkCancellation();
        validate(*chunk, accumulator);
        accumulator.append(*chunk);

        const double audioSeconds = accumulator.durationSeconds();
        if (audioSeconds < nextCheckpointSeconds) continue;

        auto samples = accumulator.mono16kSamples();
        const Timestamp startedAt = clock_.now();
        const std::string text = co_await recognize(&engine_, recognizer, std::move(samples));
        const std::string cleaned = TranscriptCleaner::clean(text);
        const Timestamp finishedAt = clock_.now();
        const double elapsed = toSeconds(finishedAt - startedAt);
        if (onCheckpoint)
            onCheckpoint({StreamingCheckpointEvent::Kind::checkpoint, audioSeconds, elapsed, startedAt, finishedAt});

        const std::string prefix = StreamingTranscriptPolicy::committedSentencePrefix(cleaned, committedTrailingWords);
        for (auto& range : tracker.newRanges(prefix)) co_await onStableSegment(std::move(range));

        nextCheckpointSeconds =
            audioSeconds + std::max(checkpointCostFactor * elapsed, minimumCheckpointSpacingSeconds);
    }

    co_await checkCancellation();
    const double audioSeconds = accumulator.durationSeconds();
    auto samples = accumulator.mono16kSamples();
    const Timestamp startedAt = clock_.now();
    std::string text = co_await recognize(&engine_, recognizer, std::move(samples));
    const Timestamp finishedAt = clock_.now();
    if (onCheckpoint)
        onCheckpoint({StreamingCheckpointEvent::Kind::finalPass, audioSeconds,
                      toSeconds(finishedAt - startedAt), startedAt, finishedAt});
    co_return text;
}

}  // namespace murmurline
