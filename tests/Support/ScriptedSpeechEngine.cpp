#include "Support/ScriptedSpeechEngine.h"

#include <stdexcept>

namespace murmurline {

namespace {

struct ScriptedBundle final : SpeechRecognitionEngine::ModelBundle {};

struct ScriptedRecognizer final : SpeechRecognitionEngine::Recognizer {
    std::shared_ptr<const SpeechRecognitionEngine::ModelBundle> bundle;
    bool busy = false;
};

struct ScriptedDecoderState final : SpeechRecognitionEngine::DecoderState {
    explicit ScriptedDecoderState(int layers) : layers(layers) {}
    int layers;
    bool used = false;
};

}  // namespace

void ScriptedSpeechEngine::failNext(Operation operation, std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    failures_.emplace(operation, std::move(error));
}

void ScriptedSpeechEngine::setModelComplete(bool complete) {
    std::lock_guard lock(mutex_);
    complete_ = complete;
}

std::vector<std::string> ScriptedSpeechEngine::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

int ScriptedSpeechEngine::callCount(std::string_view prefix) const {
    std::lock_guard lock(mutex_);
    int count = 0;
    for (const auto& call : calls_) count += call.starts_with(prefix);
    return count;
}

void ScriptedSpeechEngine::record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
}

void ScriptedSpeechEngine::throwIfScripted(Operation operation) {
    std::exception_ptr error;
    {
        std::lock_guard lock(mutex_);
        auto found = failures_.find(operation);
        if (found == failures_.end()) return;
        error = found->second;
        failures_.erase(found);
    }
    std::rethrow_exception(error);
}

std::filesystem::path ScriptedSpeechEngine::defaultModelFolder(std::string_view repository) const {
    if (repository != parakeetRepository) throw std::invalid_argument("unknown model repository");
    return defaultFolder;
}

bool ScriptedSpeechEngine::isModelPresent(const std::filesystem::path& folder, ModelVersion,
                                          EncoderPrecision) const {
    std::lock_guard lock(mutex_);
    return folder == defaultFolder && complete_;
}

std::filesystem::path ScriptedSpeechEngine::download(const std::optional<std::filesystem::path>& folder,
                                                     bool forceRedownload, ModelVersion, EncoderPrecision,
                                                     const ProgressCallback& progress) {
    // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) inside the
    // operator+ chain of temporaries.
    std::string call = "download";
    if (folder) call.append(" ").append(folder->string());
    if (forceRedownload) call.append(" forced");
    record(call);
    if (!forceRedownload && isModelPresent(defaultFolder, ModelVersion::v3, EncoderPrecision::int8))
        return defaultFolder;
    for (const auto& record : downloadProgress)
        if (progress) progress(record);
    throwIfScripted(Operation::download);
    setModelComplete(true);
    return defaultFolder;
}

std::shared_ptr<const SpeechRecognitionEngine::ModelBundle> ScriptedSpeechEngine::load(
    const std::filesystem::path& folder, ModelVersion, EncoderPrecision, const ProgressCallback& progress) {
    record("load " + folder.string());
    for (const auto& record : loadProgress)
        if (progress) progress(record);
    throwIfScripted(Operation::load);
    return std::make_shared<ScriptedBundle>();
}

std::shared_ptr<SpeechRecognitionEngine::Recognizer> ScriptedSpeechEngine::createRecognizer() {
    record("createRecognizer");
    throwIfScripted(Operation::createRecognizer);
    return std::make_shared<ScriptedRecognizer>();
}

void ScriptedSpeechEngine::loadIntoRecognizer(Recognizer& recognizer, std::shared_ptr<const ModelBundle> bundle) {
    record("loadIntoRecognizer");
    throwIfScripted(Operation::loadIntoRecognizer);
    static_cast<ScriptedRecognizer&>(recognizer).bundle = std::move(bundle);
}

int ScriptedSpeechEngine::decoderLayerCount(Recognizer&) { return decoderLayers; }

std::unique_ptr<SpeechRecognitionEngine::DecoderState> ScriptedSpeechEngine::freshDecoderState(int layers) {
    return std::make_unique<ScriptedDecoderState>(layers);
}

SpeechRecognitionEngine::RecognitionResult ScriptedSpeechEngine::recognize(
    Recognizer& recognizer, std::span<const float> samples, DecoderState& state,
    const std::optional<std::string>& languageHint) {
    auto& scripted = static_cast<ScriptedRecognizer&>(recognizer);
    auto& decoder = static_cast<ScriptedDecoderState&>(state);
    if (!scripted.bundle) throw std::logic_error("recognition before a model was loaded into the recognizer");
    if (decoder.used || decoder.layers != decoderLayers) throw std::logic_error("decoder state is not fresh");
    if (scripted.busy) throw std::logic_error("two recognitions at once on one recognizer");
    decoder.used = true;
    record("recognize " + std::to_string(samples.size()) + (languageHint ? " " + *languageHint : ""));
    throwIfScripted(Operation::recognize);
    scripted.busy = true;
    if (duringRecognition) duringRecognition();
    std::string text = transcriber ? transcriber(samples) : std::string();
    scripted.busy = false;
    return {std::move(text)};
}

void ScriptedSpeechEngine::warm(Recognizer&) { record("warm"); }

}  // namespace murmurline
