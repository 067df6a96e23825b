#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "Inference/Parakeet/ParakeetDecoder.h"
#include "Inference/Parakeet/ParakeetModel.h"
#include "Inference/Parakeet/ParakeetRecognizer.h"
#include "Models/ModelPreparationUpdate.h"

namespace murmurline {

class ModelHubClient;

// The speech-recognition engine on the CPU: Parakeet TDT 0.6B v3 with an int8 encoder, from
// the published safetensors conversion on the model hub. Its operations are the ones the
// engine adapter relies on: the default model folder and its presence test, the download
// with progress (which also prepares the int8 encoder), loading, recognizers, decoder states,
// recognition and resampling. Operations block their calling thread; the adapter runs them
// off the main thread.
class ParakeetSpeechEngine {
public:
    static constexpr std::string_view repositoryId = "mlx-community/parakeet-tdt-0.6b-v3";
    static constexpr std::string_view modelName = "Parakeet TDT 0.6B v3";
    // Written last, once every file is complete; the presence test requires it.
    static constexpr const char* completionRecordFileName = "murmurline-model.json";
    static constexpr int sampleRate = 16000;

    struct Progress {
        enum class Phase { downloading, compiling, listing };
        double fractionCompleted = 0.0;
        Phase phase = Phase::listing;
        int completedFiles = 0;   // downloading
        int totalFiles = 0;       // downloading
        std::string modelName;    // compiling
    };
    using ProgressCallback = std::function<void(const Progress&)>;

    using ModelBundle = std::shared_ptr<const ParakeetModel>;

    // A recognizer: empty until a model bundle is loaded into it, then a serial service on
    // which every recognition runs.
    class Recognizer {
    public:
        explicit Recognizer(ParakeetRecognizer::Options options) : options_(options) {}

    private:
        friend class ParakeetSpeechEngine;
        ParakeetRecognizer& loaded();

        ParakeetRecognizer::Options options_;
        std::mutex mutex_;
        std::unique_ptr<ParakeetRecognizer> recognizer_;
    };

    // `hub` keeps the model under its own download base; it must outlive the engine.
    explicit ParakeetSpeechEngine(ModelHubClient& hub) : hub_(hub) {}

    // $XDG_DATA_HOME/murmurline, else ~/.local/share/murmurline: the base the application's
    // hub client downloads into.
    static std::filesystem::path defaultDataFolder();
    // The hub's repository folder of the model under the default data folder.
    static std::filesystem::path defaultModelFolder();

    // True when the folder holds the model's files, complete, with the prepared int8 encoder:
    // the completion record is there and every file it lists has its recorded size.
    static bool isModelPresent(const std::filesystem::path& folder);

    // Downloads the model into the hub's repository folder and prepares the int8 encoder;
    // returns at once when the model is already present. Reports downloading (files
    // completed of the total), then compiling, then listing. Hub errors pass through as
    // ModelHubClient::DownloadError, preparation errors as InferenceError.
    std::filesystem::path download(const ProgressCallback& progress, std::stop_token stop = {});

    // The model bundle of a present folder, with the int8 encoder. Throws InferenceError.
    ModelBundle load(const std::filesystem::path& folder, const ProgressCallback& progress);

    std::shared_ptr<Recognizer> createRecognizer(ParakeetRecognizer::Options options = {});
    void loadIntoRecognizer(Recognizer& recognizer, ModelBundle bundle);
    int decoderLayerCount(Recognizer& recognizer);
    ParakeetDecoderState freshDecoderState(Recognizer& recognizer, int layers);
    // The text of 16 kHz mono samples.
    std::string recognize(Recognizer& recognizer, std::span<const float> samples, ParakeetDecoderState& state);

    // Mono samples at `fromRate` Hz converted to 16 kHz.
    static std::vector<float> resample(std::span<const float> samples, double fromRate);

    // The preparation update shown for an engine progress record: "Downloading file c+1 of
    // t…" (never past t), "Optimizing for this computer…" while compiling, "Checking model
    // files…" while listing; the fraction held within [0.02, 0.96] so that neither 0 nor
    // completion shows before the final "Ready".
    static ModelPreparationUpdate preparationUpdate(const Progress& progress);

    // The files of the repository the engine downloads.
    static const std::vector<std::string>& downloadedFiles();

private:
    ModelHubClient& hub_;
};

}  // namespace murmurline
