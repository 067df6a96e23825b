#pragma once

#include "Platform/Linux/SoxrResampler.h"
#include "Platform/SpeechRecognitionEngine.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace murmurline {

// A speech engine over Debian's pocketsphinx and its en-us model, for the end-to-end tests
// only: unlike a tiny random speech model, it recognizes synthesized speech word for word,
// so a test can check that the spoken words arrive where the transcript is pasted.
//
// The acoustic and language models are the system's own files, so a "download" fetches
// nothing: it writes the completion record into the model folder, which is what the
// presence test looks for.
class PocketsphinxSpeechEngine final : public SpeechRecognitionEngine {
public:
    // The model folder is where the product's engine keeps its own.
    static constexpr const char* completionRecordFileName = "murmurline-model.json";

    // The folder of Debian's en-us model (acoustic model, language model, dictionary).
    explicit PocketsphinxSpeechEngine(
        std::filesystem::path systemModel = "/usr/share/pocketsphinx/model/en-us");

    // Whether the system's model files are installed.
    static bool isSystemModelInstalled(const std::filesystem::path& systemModel =
                                           "/usr/share/pocketsphinx/model/en-us");

    std::filesystem::path defaultModelFolder(std::string_view repository) const override;
    bool isModelPresent(const std::filesystem::path& folder, ModelVersion version,
                        EncoderPrecision precision) const override;
    std::filesystem::path download(const std::optional<std::filesystem::path>& folder, bool forceRedownload,
                                   ModelVersion version, EncoderPrecision precision,
                                   const ProgressCallback& progress) override;
    std::shared_ptr<const ModelBundle> load(const std::filesystem::path& folder, ModelVersion version,
                                            EncoderPrecision precision, const ProgressCallback& progress) override;
    std::shared_ptr<Recognizer> createRecognizer() override;
    void loadIntoRecognizer(Recognizer& recognizer, std::shared_ptr<const ModelBundle> bundle) override;
    int decoderLayerCount(Recognizer& recognizer) override;
    std::unique_ptr<DecoderState> freshDecoderState(int decoderLayers) override;
    // Recognizes English only; a language hint changes nothing.
    RecognitionResult recognize(Recognizer& recognizer, std::span<const float> samples, DecoderState& state,
                                const std::optional<std::string>& languageHint) override;
    const Resampler& resampler() const override { return resampler_; }

private:
    std::filesystem::path systemModel_;
    SoxrResampler resampler_;
};

}  // namespace murmurline
