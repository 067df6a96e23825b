#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "Inference/Parakeet/ParakeetRecognizer.h"
#include "Platform/SpeechRecognitionEngine.h"

namespace murmurline {

class ModelHubClient;

// The speech-recognition engine on the CPU: Parakeet TDT 0.6B v3 with an int8 encoder, from
// the published safetensors conversion on the model hub (config.json and model.safetensors).
// The download also prepares the int8 encoder once (the compiling phase) and writes the
// completion record last; the presence test requires the record and every file it lists at
// its recorded size.
class ParakeetSpeechEngine final : public SpeechRecognitionEngine {
public:
    static constexpr std::string_view modelName = "Parakeet TDT 0.6B v3";
    static constexpr const char* completionRecordFileName = "murmurline-model.json";

    // `hub` keeps repositories under its own download base, which the application makes the
    // default data folder; it and `resampler` must outlive the engine. `tokenPickers` chooses
    // the decoder's tokens; empty means the product's greedy choice.
    ParakeetSpeechEngine(ModelHubClient& hub, const Resampler& resampler, ParakeetRecognizer::Options options = {},
                         ParakeetTokenPickerFactory tokenPickers = {});

    // $XDG_DATA_HOME/Vocalith, else ~/.local/share/Vocalith.
    static std::filesystem::path defaultDataFolder();
    // The repository folder of the model under the default data folder, without an engine.
    static std::filesystem::path defaultParakeetFolder();
    // The presence test, without an engine.
    static bool isComplete(const std::filesystem::path& folder);
    // The files of a model folder shown damaged by the completion record: those whose size
    // differs from the recorded one (or are missing), and, when the record itself cannot be
    // read, the record and every file it would list.
    static std::vector<std::string> damagedFiles(const std::filesystem::path& folder);
    // The files of the repository the engine downloads.
    static const std::vector<std::string>& downloadedFiles();

    std::filesystem::path defaultModelFolder(std::string_view repository) const override;
    bool isModelPresent(const std::filesystem::path& folder, ModelVersion version,
                        EncoderPrecision precision) const override;
    // Hub errors pass through as ModelHubClient::DownloadError, preparation errors as
    // InferenceError. The hub fills only its own repository folder, so another target folder
    // is refused.
    std::filesystem::path download(const std::optional<std::filesystem::path>& folder, bool forceRedownload,
                                   ModelVersion version, EncoderPrecision precision,
                                   const ProgressCallback& progress) override;
    std::shared_ptr<const ModelBundle> load(const std::filesystem::path& folder, ModelVersion version,
                                            EncoderPrecision precision, const ProgressCallback& progress) override;
    std::shared_ptr<Recognizer> createRecognizer() override;
    void loadIntoRecognizer(Recognizer& recognizer, std::shared_ptr<const ModelBundle> bundle) override;
    int decoderLayerCount(Recognizer& recognizer) override;
    std::unique_ptr<DecoderState> freshDecoderState(int decoderLayers) override;
    // The model detects the language itself, so a hint changes nothing.
    RecognitionResult recognize(Recognizer& recognizer, std::span<const float> samples, DecoderState& state,
                                const std::optional<std::string>& languageHint) override;
    void warm(Recognizer& recognizer) override;
    const Resampler& resampler() const override { return resampler_; }
    void shutDown() override { shutdown_.request_stop(); }

private:
    ModelHubClient& hub_;
    const Resampler& resampler_;
    ParakeetRecognizer::Options options_;
    ParakeetTokenPickerFactory tokenPickers_;
    std::stop_source shutdown_;
};

}  // namespace murmurline
