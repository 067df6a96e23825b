#include "Transcription/ModelRunner.h"

#include "Models/MurmurlineError.h"

namespace murmurline {

ModelRunner::ModelRunner(SpeechRecognitionEngine& engine, Executor& serviceExecutor,
                         Executor& engineWorkers, Clock& clock)
    : strand_(serviceExecutor), parakeet_(engine, engineWorkers, clock) {}

ParakeetEngine& ModelRunner::engineFor(EngineChoice choice) {
    switch (choice) {
    case EngineChoice::parakeet: break;
    }
    return parakeet_;
}

Task<void> ModelRunner::prepare(EngineChoice engine, ModelPreparationProgressHandler progressHandler) {
    co_await onStrand(strand_);
    co_await engineFor(engine).prepare(std::move(progressHandler));
}

Task<std::string> ModelRunner::transcribe(std::vector<float> samples, EngineChoice engine) {
    co_await onStrand(strand_);
    ParakeetEngine& parakeet = engineFor(engine);
    co_await parakeet.prepare(nullptr);
    if (!parakeet.isPrepared())
        throw MurmurlineError::modelCouldNotLoad(std::string(ParakeetEngine::notPreparedDetail));
    co_return co_await parakeet.transcribe(std::move(samples));
}

Task<std::string> ModelRunner::transcribeStreaming(std::shared_ptr<LiveAudioStream> stream,
                                                   EngineChoice engine,
                                                   StableSegmentHandler onStableSegment,
                                                   CheckpointObserver onCheckpoint) {
    co_await onStrand(strand_);
    co_return co_await engineFor(engine).transcribeStreaming(std::move(stream), std::move(onStableSegment),
                                                             std::move(onCheckpoint));
}

}  // namespace murmurline
