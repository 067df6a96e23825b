#pragma once

#include "Audio/LiveAudioCapture.h"
#include "Concurrency/Clock.h"
#include "Concurrency/Executor.h"
#include "Concurrency/Strand.h"
#include "Concurrency/Task.h"
#include "Models/ModelPreparationUpdate.h"
#include "Platform/SpeechRecognitionEngine.h"
#include "Transcription/EngineChoice.h"
#include "Transcription/ParakeetEngine.h"

#include <memory>
#include <string>
#include <vector>

namespace murmurline {

// The one owner of the speech-recognition engine for the life of the process: the only way
// to prepare the speech model and to recognize a recording, whole or live.
//
// A serial service: every operation runs on the runner's strand, and one that waits (for
// the model to load, for a recognition, for live audio) lets the others run meanwhile, so
// a batch recognition or a preparation can proceed while a streaming recognition waits for
// audio. Callers continue on their own executor. Nothing here is ever unloaded.
class ModelRunner {
public:
    using StableSegmentHandler = ParakeetEngine::StableSegmentHandler;
    using CheckpointObserver = ParakeetEngine::CheckpointObserver;

    // The runner's strand runs on `serviceExecutor`; the engine's blocking calls run on
    // `engineWorkers`. All four outlive the runner and its operations.
    ModelRunner(SpeechRecognitionEngine& engine, Executor& serviceExecutor, Executor& engineWorkers,
                Clock& clock);

    Task<void> prepare(EngineChoice engine, ModelPreparationProgressHandler progressHandler = {});

    // The text of 16 kHz mono samples, preparing the model first when needed.
    Task<std::string> transcribe(std::vector<float> samples, EngineChoice engine);

    // The raw text of a recording's live stream after it ended; stable sentence ranges go to
    // `onStableSegment` while it is recorded. Both handlers are called on the runner.
    Task<std::string> transcribeStreaming(std::shared_ptr<LiveAudioStream> stream, EngineChoice engine,
                                          StableSegmentHandler onStableSegment,
                                          CheckpointObserver onCheckpoint = {});

private:
    ParakeetEngine& engineFor(EngineChoice choice);

    Strand strand_;
    ParakeetEngine parakeet_;
};

}  // namespace murmurline
