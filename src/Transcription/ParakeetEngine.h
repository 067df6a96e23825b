#pragma once

#include "Audio/LiveAudioCapture.h"
#include "Concurrency/Clock.h"
#include "Concurrency/Executor.h"
#include "Concurrency/JoinHandle.h"
#include "Concurrency/Strand.h"
#include "Concurrency/Task.h"
#include "Models/ModelPreparationUpdate.h"
#include "Platform/SpeechRecognitionEngine.h"
#include "Transcription/StreamingCheckpointEvent.h"
#include "Transcription/StreamingStableRange.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murmurline {

// The adapter between the speech model runner and the speech-recognition engine running
// Parakeet TDT 0.6B version 3 with the int8 encoder: it prepares the model once (download,
// load, recognizer), shares one preparation among all callers that arrive while it runs,
// and recognizes batches and live streams.
//
// Not thread-safe: its state is touched only by the runner's operations, one at a time, on
// the runner's strand. Engine calls block, so they run on `workers`; recognitions run one
// at a time on the recognizer's own strand there. The loading job runs on its own: no
// caller's cancellation stops a download or a load in progress.
class ParakeetEngine {
public:
    using StableSegmentHandler = std::function<Task<void>(StreamingStableRange)>;
    using CheckpointObserver = std::function<void(const StreamingCheckpointEvent&)>;

    static constexpr std::string_view readyStatus = "Ready";
    static constexpr std::string_view loadingStatus = "Loading model…";
    static constexpr std::string_view checkingStatus = "Checking model…";
    static constexpr std::string_view compilingStatus = "Optimizing for this computer…";
    static constexpr std::string_view listingStatus = "Checking model files…";
    static constexpr std::string_view notPreparedDetail = "Parakeet has not been prepared.";
    static constexpr double checkingFraction = 0.01;
    static constexpr double joiningFraction = 0.98;
    static constexpr double loadingFraction = 0.97;
    // Engine progress is held within these bounds, so that neither 0 nor completion shows
    // before the final "Ready".
    static constexpr double lowestEngineFraction = 0.02;
    static constexpr double highestEngineFraction = 0.96;

    static constexpr double firstCheckpointSeconds = 5.0;
    static constexpr double minimumCheckpointSpacingSeconds = 5.0;
    static constexpr double checkpointCostFactor = 3.0;
    static constexpr std::size_t committedTrailingWords = 3;
    // A later chunk's rate counts as the adopted one when it is nearer than this.
    static constexpr double sampleRateTolerance = 0.5;

    // `engine`, `workers` and `clock` outlive the adapter and every job it starts.
    ParakeetEngine(SpeechRecognitionEngine& engine, Executor& workers, Clock& clock);

    // Makes the model ready, reporting progress to `progressHandler` when one is given (from
    // the thread doing the work). Engine errors pass through unchanged; a failed preparation
    // leaves nothing behind, so the next call starts over.
    Task<void> prepare(ModelPreparationProgressHandler progressHandler);

    bool isPrepared() const { return manager_ != nullptr; }

    // Recognizes the live stream of a recording at checkpoints while it is recorded, hands
    // every newly stable sentence range to `onStableSegment` once, and returns the raw
    // recognizer text of a final pass over the whole recording.
    Task<std::string> transcribeStreaming(std::shared_ptr<LiveAudioStream> stream,
                                          StableSegmentHandler onStableSegment,
                                          CheckpointObserver onCheckpoint);

    // Whether the engine's default model folder holds the complete model. Synchronous; no
    // download or load happens.
    static bool isModelDownloaded(const SpeechRecognitionEngine& engine);

    // The update shown for one engine progress record.
    static ModelPreparationUpdate preparationUpdate(const SpeechRecognitionEngine::Progress& progress);

private:
    friend class ModelRunner;

    // The recognizer handle with the strand that makes it a serial service.
    struct Recognizer {
        Recognizer(std::shared_ptr<SpeechRecognitionEngine::Recognizer> handle, Executor& workers)
            : handle(std::move(handle)), strand(workers) {}
        std::shared_ptr<SpeechRecognitionEngine::Recognizer> handle;
        Strand strand;
    };
    struct Loaded {
        std::shared_ptr<const SpeechRecognitionEngine::ModelBundle> models;
        std::shared_ptr<SpeechRecognitionEngine::Recognizer> recognizer;
    };

    struct Unit {};
    static Task<Unit> downloadFiles(SpeechRecognitionEngine* engine, ModelPreparationProgressHandler progressHandler);
    static Task<Loaded> loadModel(SpeechRecognitionEngine* engine, Executor* workers,
                                  ModelPreparationProgressHandler progressHandler);
    static Task<std::string> recognize(SpeechRecognitionEngine* engine,
                                       std::shared_ptr<Recognizer> recognizer,
                                       std::vector<float> samples);
    // Lets the engine bring the recognizer up to speed for the passes that follow.
    static Task<void> warm(SpeechRecognitionEngine* engine, std::shared_ptr<Recognizer> recognizer);

    // One recognition of 16 kHz mono samples with the prepared recognizer.
    Task<std::string> transcribe(std::vector<float> samples);

    SpeechRecognitionEngine& engine_;
    Executor& workers_;
    Clock& clock_;
    std::shared_ptr<Recognizer> manager_;
    std::shared_ptr<const SpeechRecognitionEngine::ModelBundle> models_;
    std::optional<JoinHandle<Loaded>> loadingTask_;
};

}  // namespace murmurline
