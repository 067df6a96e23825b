/*
 * Speech recognition over pocketsphinx, with model files that are already on the system.
 * `download` only writes a completion record, `load` checks for that record and the system files
 * and returns a bundle holding just their path, `loadIntoRecognizer` builds the decoder from it,
 * and `recognize` runs one utterance through that decoder. The calls need that order: `load`
 * throws without the record, and `recognize` throws while the recognizer has no decoder. Model
 * version, precision and language hint do not affect the result.
 */
#include "EndToEnd/PocketsphinxSpeechEngine.h"

#include "Inference/Parakeet/ParakeetSpeechEngine.h"
#include "Platform/ModelHubClient.h"

#include <pocketsphinx.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace murmurline {
namespace fs = std::filesystem;

namespace {

// The model files a loaded decoder reads, relative to the system's model folder.
constexpr const char* acousticModel = "en-us";
constexpr const char* languageModel = "en-us.lm.bin";
constexpr const char* dictionary = "cmudict-en-us.dict";

// Holds a path and no model data: the files are first read when `loadIntoRecognizer` starts a
// decoder, so a damaged model fails there and not in `load`.
struct SystemModelBundle final : SpeechRecognitionEngine::ModelBundle {
    fs::path systemModel;
};

// Owns both pointers, which stay null until `loadIntoRecognizer` fills them together.
class PocketsphinxRecognizer final : public SpeechRecognitionEngine::Recognizer {
public:
    ~PocketsphinxRecognizer() override {
        // The decoder was built from the config, so it is released first.
        if (decoder != nullptr) ps_free(decoder);
        if (config != nullptr) cmd_ln_free_r(config);
    }
    ps_decoder_t* decoder = nullptr;
    cmd_ln_t* config = nullptr;
};

// Empty because `recognize` ignores the state it is given; each utterance starts and ends within
// one call.
struct NoDecoderState final : SpeechRecognitionEngine::DecoderState {};


}  // namespace

PocketsphinxSpeechEngine::PocketsphinxSpeechEngine(fs::path systemModel) : systemModel_(std::move(systemModel)) {}

bool PocketsphinxSpeechEngine::isSystemModelInstalled(const fs::path& systemModel) {
    // The acoustic model is a folder of files, while the other two are single files.
    return fs::is_directory(systemModel / acousticModel) && fs::is_regular_file(systemModel / languageModel) &&
           fs::is_regular_file(systemModel / dictionary);
}

fs::path PocketsphinxSpeechEngine::defaultModelFolder(std::string_view repository) const {
    return ModelHubClient::repositoryFolder(ParakeetSpeechEngine::defaultDataFolder(), repository);
}

bool PocketsphinxSpeechEngine::isModelPresent(const fs::path& folder, ModelVersion, EncoderPrecision) const {
    // Both halves matter: the record can outlive the system's model files, and those files alone
    // do not show that `download` ran. The record's content is not read.
    return fs::is_regular_file(folder / completionRecordFileName) && isSystemModelInstalled(systemModel_);
}

fs::path PocketsphinxSpeechEngine::download(const std::optional<fs::path>& folder, bool forceRedownload,
                                            ModelVersion version, EncoderPrecision precision,
                                            const ProgressCallback& progress) {
    const fs::path target = folder.value_or(defaultModelFolder(parakeetRepository));
    // Returning here skips the progress callback altogether.
    if (!forceRedownload && isModelPresent(target, version, precision)) return target;
    // Checked before anything is created, so a missing system model leaves no folder or record
    // behind.
    if (!isSystemModelInstalled(systemModel_))
        throw std::runtime_error("The pocketsphinx en-us model is not installed in " + systemModel_.string());
    if (progress) progress({0, Progress::Phase::downloading, 0, 1, ""});
    fs::create_directories(target);
    // Written under another name first, so that `isModelPresent` cannot take a half-written record
    // for a complete one. The inner scope closes the stream before the rename.
    const fs::path partial = target / (std::string(completionRecordFileName) + ".partial");
    {
        std::ofstream out(partial, std::ios::trunc);
        out << "{\"systemModel\": \"" << systemModel_.string() << "\"}\n";
        if (!out) throw std::runtime_error("The speech model's completion record could not be written");
    }
    fs::rename(partial, target / completionRecordFileName);
    if (progress) progress({1, Progress::Phase::downloading, 1, 1, ""});
    return target;
}

std::shared_ptr<const SpeechRecognitionEngine::ModelBundle> PocketsphinxSpeechEngine::load(
    const fs::path& folder, ModelVersion version, EncoderPrecision precision, const ProgressCallback&) {
    if (!isModelPresent(folder, version, precision))
        throw std::runtime_error("The speech model in " + folder.string() + " is not complete");
    auto bundle = std::make_shared<SystemModelBundle>();
    bundle->systemModel = systemModel_;
    return bundle;
}

std::shared_ptr<SpeechRecognitionEngine::Recognizer> PocketsphinxSpeechEngine::createRecognizer() {
    return std::make_shared<PocketsphinxRecognizer>();
}

void PocketsphinxSpeechEngine::loadIntoRecognizer(Recognizer& recognizer, std::shared_ptr<const ModelBundle> bundle) {
    // This cast is unchecked, so the recognizer must come from this engine's `createRecognizer`.
    // The bundle's cast is checked, and a null bundle fails it too.
    auto& target = static_cast<PocketsphinxRecognizer&>(recognizer);
    const auto* model = dynamic_cast<const SystemModelBundle*>(bundle.get());
    if (model == nullptr) throw std::logic_error("a bundle of another engine");
    const std::string hmm = (model->systemModel / acousticModel).string();
    const std::string lm = (model->systemModel / languageModel).string();
    const std::string dict = (model->systemModel / dictionary).string();
    // The decoder takes its input as 16 kHz and nothing here resamples, so callers must supply
    // that rate. The closing nullptr ends the variadic argument list.
    cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict",
                                   dict.c_str(), "-samprate", "16000", "-logfn", "/dev/null", nullptr);
    if (config == nullptr) throw std::runtime_error("pocketsphinx refused its configuration");
    ps_decoder_t* decoder = ps_init(config);
    if (decoder == nullptr) {
        cmd_ln_free_r(config);
        throw std::runtime_error("pocketsphinx could not load the model from " + model->systemModel.string());
    }
    // The old decoder is released only once the new one exists, so a failed load leaves the
    // recognizer with its previous model.
    if (target.decoder != nullptr) ps_free(target.decoder);
    if (target.config != nullptr) cmd_ln_free_r(target.config);
    target.decoder = decoder;
    target.config = config;
}

int PocketsphinxSpeechEngine::decoderLayerCount(Recognizer&) { return 1; }

std::unique_ptr<SpeechRecognitionEngine::DecoderState> PocketsphinxSpeechEngine::freshDecoderState(int) {
    return std::make_unique<NoDecoderState>();
}

SpeechRecognitionEngine::RecognitionResult PocketsphinxSpeechEngine::recognize(
    Recognizer& recognizer, std::span<const float> samples, DecoderState&, const std::optional<std::string>&) {
    auto& target = static_cast<PocketsphinxRecognizer&>(recognizer);
    if (target.decoder == nullptr) throw std::logic_error("recognition before a model was loaded into the recognizer");
    std::vector<int16_t> pcm(samples.size());
    std::transform(samples.begin(), samples.end(), pcm.begin(), [](float sample) {
        // Clamping keeps the product within int16_t: 0.5 becomes 16384, and both 1.0 and 2.0
        // become 32767.
        return static_cast<int16_t>(std::lround(std::clamp(sample, -1.0f, 1.0f) * 32767.0f));
    });
    if (ps_start_utt(target.decoder) < 0) throw std::runtime_error("pocketsphinx could not start an utterance");
    // FALSE keeps the search on and TRUE says that this block is the whole utterance. Empty input
    // skips the call but still starts and ends an utterance.
    if (!pcm.empty() && ps_process_raw(target.decoder, pcm.data(), pcm.size(), FALSE, TRUE) < 0) {
        // Closes the open utterance before throwing, since the next `ps_start_utt` on this decoder
        // would otherwise fail.
        ps_end_utt(target.decoder);
        throw std::runtime_error("pocketsphinx could not process the samples");
    }
    if (ps_end_utt(target.decoder) < 0) throw std::runtime_error("pocketsphinx could not end the utterance");
    int32 score = 0;
    const char* hypothesis = ps_get_hyp(target.decoder, &score);
    // The hypothesis is null when nothing was recognized, which becomes empty text. The text is
    // copied because the decoder owns that memory.
    return {hypothesis != nullptr ? std::string(hypothesis) : std::string()};
}

}  // namespace murmurline
