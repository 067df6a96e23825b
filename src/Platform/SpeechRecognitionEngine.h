#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Resampler.h"

namespace murmurline {

// The on-device speech-recognition engine that runs Parakeet TDT 0.6B version 3 with an int8
// encoder: the operations the engine adapter (`ParakeetEngine`) relies on, and nothing else.
//
// Every operation blocks its calling thread until done; the adapter calls them on worker
// threads, never on the main thread, and calls `decoderLayerCount` and `recognize` on one
// recognizer one at a time (the recognizer is a serial service). Failures are the engine's
// own exception types, whose `what()` is the text shown to the user; the adapter passes them
// on unchanged.
//
// Model files on disk: a download writes every file under a temporary name and renames it
// into place once complete, and records the completed model in the folder as its very last
// step. The presence test is true only when that completion record is there and every file
// it lists is present as recorded, so an interrupted download never counts as present, and
// a download of a folder that fails the test fetches what is missing again.
class SpeechRecognitionEngine {
public:
    enum class ModelVersion { v3 };
    enum class EncoderPrecision { int8 };

    // One progress record of a download or load: the completed share (0 to 1) and the
    // phase it is in.
    struct Progress {
        enum class Phase {
            downloading,  // `completedFiles` of `totalFiles` are complete
            compiling,    // the model called `modelName` is being prepared for this machine
            listing,      // the model's files are being checked
        };
        double fractionCompleted = 0;
        Phase phase = Phase::listing;
        int completedFiles = 0;
        int totalFiles = 0;
        std::string modelName;
        // While downloading: bytes on disk of the bytes listed, when the source lists them.
        std::optional<std::uint64_t> completedBytes{};
        std::optional<std::uint64_t> totalBytes{};
    };
    // Called on the thread running the operation.
    using ProgressCallback = std::function<void(const Progress&)>;

    // A loaded model, ready to be loaded into a recognizer. Opaque to the adapter.
    class ModelBundle {
    public:
        virtual ~ModelBundle() = default;
    };

    // A recognizer: created empty, usable once a bundle is loaded into it.
    class Recognizer {
    public:
        virtual ~Recognizer() = default;
    };

    // The decoder's state for one recognition; a fresh one for every recognition.
    class DecoderState {
    public:
        virtual ~DecoderState() = default;
    };

    struct RecognitionResult {
        std::string text;
    };

    // The model repository of Parakeet TDT 0.6B version 3, as the engine's download source
    // names it.
    static constexpr std::string_view parakeetRepository = "mlx-community/parakeet-tdt-0.6b-v3";
    static constexpr double recognitionSampleRate = 16000;

    virtual ~SpeechRecognitionEngine() = default;

    // The folder under the user's data folder where the model of `repository` lives by
    // default.
    virtual std::filesystem::path defaultModelFolder(std::string_view repository) const = 0;

    // True when `folder` holds the complete model: its completion record and every file the
    // record lists (see above). Reads the disk; downloads and loads nothing.
    virtual bool isModelPresent(const std::filesystem::path& folder, ModelVersion version,
                                EncoderPrecision precision) const = 0;

    // Fetches the model into `folder` (the default model folder when none) and returns the
    // folder that holds it. Returns at once, without downloading, when the model is present
    // and `forceRedownload` is false. Reports progress records while it works.
    virtual std::filesystem::path download(const std::optional<std::filesystem::path>& folder,
                                           bool forceRedownload, ModelVersion version,
                                           EncoderPrecision precision,
                                           const ProgressCallback& progress) = 0;

    // Loads the model of a folder that passed the presence test, with the engine's default
    // configuration and compute choice.
    virtual std::shared_ptr<const ModelBundle> load(const std::filesystem::path& folder,
                                                    ModelVersion version,
                                                    EncoderPrecision precision,
                                                    const ProgressCallback& progress) = 0;

    // A recognizer with the engine's default configuration and no model.
    virtual std::shared_ptr<Recognizer> createRecognizer() = 0;
    virtual void loadIntoRecognizer(Recognizer& recognizer,
                                    std::shared_ptr<const ModelBundle> bundle) = 0;

    virtual int decoderLayerCount(Recognizer& recognizer) = 0;
    virtual std::unique_ptr<DecoderState> freshDecoderState(int decoderLayers) = 0;

    // Recognizes 16 kHz mono samples. No language hint means the engine detects the language.
    virtual RecognitionResult recognize(Recognizer& recognizer, std::span<const float> samples,
                                        DecoderState& state,
                                        const std::optional<std::string>& languageHint) = 0;

    // For the end of the process: ends every download and load in progress promptly (they
    // fail with `CancellationError`) and every later one at once. Callable from any thread.
    // An engine without long operations has nothing to end.
    virtual void shutDown() {}

    // Called when a recognition is expected soon (a recording has begun) and the machine may
    // have been idle: lets the engine bring a loaded model back to the speed of the next warm
    // recognition (memory the kernel let go of, caches, sleeping threads) while the user is
    // still speaking. Changes no result; an engine that needs nothing does nothing.
    virtual void warm(Recognizer& recognizer) { (void)recognizer; }

    // The engine's resampler, with which audio is converted to 16 kHz mono before
    // recognition; it keeps the frame counts exact and passes 16 kHz input through unchanged.
    virtual const Resampler& resampler() const = 0;
};

}  // namespace murmurline
