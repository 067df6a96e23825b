#include "Inference/Parakeet/ParakeetSpeechEngine.h"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "Concurrency/CancellationError.h"
#include "Inference/Core/InferenceError.h"
#include "Inference/Parakeet/ParakeetTensorFileWriter.h"
#include "Platform/ModelHubClient.h"
#include "Platform/Resampler.h"
#include "Platform/TemporaryFolders.h"

namespace murmurline {

namespace {

namespace fs = std::filesystem;
using Progress = SpeechRecognitionEngine::Progress;
using ProgressCallback = SpeechRecognitionEngine::ProgressCallback;

// Shares of the whole preparation: the downloads dominate, then the int8 preparation, then
// the final check.
constexpr double downloadShare = 0.90;
constexpr double compileShare = 0.97;
constexpr double listingShare = 0.99;

void report(const ProgressCallback& progress, const Progress& record) {
    if (progress) progress(record);
}

Progress downloading(double fraction, int completed, int total) {
    Progress record;
    record.fractionCompleted = fraction;
    record.phase = Progress::Phase::downloading;
    record.completedFiles = completed;
    record.totalFiles = total;
    return record;
}

Progress phase(double fraction, Progress::Phase phase) {
    Progress record;
    record.fractionCompleted = fraction;
    record.phase = phase;
    if (phase == Progress::Phase::compiling) record.modelName = std::string(ParakeetSpeechEngine::modelName);
    return record;
}

std::vector<std::string> recordedFiles() {
    auto files = ParakeetSpeechEngine::downloadedFiles();
    files.push_back(ParakeetModel::quantizedEncoderFileName);
    return files;
}

void writeCompletionRecord(const fs::path& folder) {
    nlohmann::json files = nlohmann::json::object();
    for (const auto& name : recordedFiles()) files[name] = fs::file_size(folder / name);
    const nlohmann::json record{{"repository", SpeechRecognitionEngine::parakeetRepository}, {"files", files}};
    ParakeetTensorFileWriter::writeFileAtomically(folder / ParakeetSpeechEngine::completionRecordFileName,
                                                  record.dump(2));
}

class ParakeetModelBundle final : public SpeechRecognitionEngine::ModelBundle {
public:
    explicit ParakeetModelBundle(std::shared_ptr<const ParakeetModel> model) : model(std::move(model)) {}
    std::shared_ptr<const ParakeetModel> model;
};

// Empty until a bundle is loaded; recognitions on it take turns.
class ParakeetEngineRecognizer final : public SpeechRecognitionEngine::Recognizer {
public:
    ParakeetEngineRecognizer(ParakeetRecognizer::Options options, ParakeetTokenPickerFactory tokenPickers)
        : options(options), tokenPickers(std::move(tokenPickers)) {}

    ParakeetRecognizer& loaded() {
        if (!recognizer) throw InferenceError("The recognizer has no model loaded");
        return *recognizer;
    }

    ParakeetRecognizer::Options options;
    ParakeetTokenPickerFactory tokenPickers;
    std::mutex mutex;
    std::unique_ptr<ParakeetRecognizer> recognizer;
};

class ParakeetEngineDecoderState final : public SpeechRecognitionEngine::DecoderState {
public:
    explicit ParakeetEngineDecoderState(int layers) : state(layers, 0) {}
    ParakeetDecoderState state;
};

template <typename T, typename Base>
T& downcast(Base& object, const char* what) {
    auto* typed = dynamic_cast<T*>(&object);
    if (!typed) throw InferenceError(std::string(what) + " does not belong to the Parakeet engine");
    return *typed;
}

}  // namespace

ParakeetSpeechEngine::ParakeetSpeechEngine(ModelHubClient& hub, const Resampler& resampler,
                                           ParakeetRecognizer::Options options,
                                           ParakeetTokenPickerFactory tokenPickers)
    : hub_(hub), resampler_(resampler), options_(options), tokenPickers_(std::move(tokenPickers)) {}

const std::vector<std::string>& ParakeetSpeechEngine::downloadedFiles() {
    static const std::vector<std::string> files = {ParakeetModel::configFileName, ParakeetModel::weightsFileName};
    return files;
}

fs::path ParakeetSpeechEngine::defaultDataFolder() {
    // A relative XDG_DATA_HOME is invalid by the base-directory rules and is ignored.
    // The name the user knows the program by, as for its other folders.
    constexpr const char* folder = "Vocalith";
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') return fs::path(data) / folder;
    if (const char* home = std::getenv("HOME"); home && *home)
        return fs::path(home) / ".local" / "share" / folder;
    return TemporaryFolders::preferredFolder() / folder;
}

fs::path ParakeetSpeechEngine::defaultParakeetFolder() {
    return ModelHubClient::repositoryFolder(defaultDataFolder(), parakeetRepository);
}

fs::path ParakeetSpeechEngine::defaultModelFolder(std::string_view repository) const {
    return ModelHubClient::repositoryFolder(defaultDataFolder(), repository);
}

bool ParakeetSpeechEngine::isModelPresent(const fs::path& folder, ModelVersion, EncoderPrecision) const {
    return isComplete(folder);
}

std::vector<std::string> ParakeetSpeechEngine::damagedFiles(const fs::path& folder) {
    std::ifstream in(folder / completionRecordFileName);
    std::stringstream text;
    if (in) text << in.rdbuf();
    const auto record = nlohmann::json::parse(text.str(), nullptr, false);
    if (!in || !record.is_object() || !record.contains("files") || !record["files"].is_object()) {
        auto all = recordedFiles();
        all.insert(all.begin(), completionRecordFileName);
        return all;
    }
    std::vector<std::string> damaged;
    const auto& files = record["files"];
    for (const auto& name : recordedFiles()) {
        std::error_code error;
        const auto size = fs::file_size(folder / name, error);
        if (!files.contains(name) || !files[name].is_number_unsigned() || error ||
            size != files[name].get<std::uintmax_t>())
            damaged.push_back(name);
    }
    return damaged;
}

bool ParakeetSpeechEngine::isComplete(const fs::path& folder) {
    std::ifstream in(folder / completionRecordFileName);
    if (!in) return false;
    std::stringstream text;
    text << in.rdbuf();
    const auto record = nlohmann::json::parse(text.str(), nullptr, false);
    if (!record.is_object() || !record.contains("files") || !record["files"].is_object()) return false;
    const auto& files = record["files"];
    for (const auto& name : recordedFiles()) {
        if (!files.contains(name) || !files[name].is_number_unsigned()) return false;
        std::error_code error;
        const auto size = fs::file_size(folder / name, error);
        if (error || size != files[name].get<std::uintmax_t>()) return false;
    }
    return true;
}

fs::path ParakeetSpeechEngine::download(const std::optional<fs::path>& target, bool forceRedownload, ModelVersion,
                                        EncoderPrecision, const ProgressCallback& progress) {
    const fs::path folder = hub_.localRepositoryFolder(parakeetRepository);
    if (target && fs::weakly_canonical(*target) != fs::weakly_canonical(folder))
        throw InferenceError("The speech model can only be downloaded into " + folder.string());
    if (forceRedownload) {
        std::error_code error;
        fs::remove(folder / completionRecordFileName, error);
        for (const auto& name : recordedFiles()) fs::remove(folder / name, error);
    }
    if (isComplete(folder)) return folder;

    // One snapshot of every file, so that the share of the bar is the share of the bytes: the
    // weights are nearly all of them. Files already complete are kept by the hub client.
    const auto& files = downloadedFiles();
    const int total = static_cast<int>(files.size());
    report(progress, downloading(0, 0, total));
    const fs::path downloaded = hub_.downloadSnapshot(
        {std::string(parakeetRepository), "main"}, files,
        [&](const ModelHubClient::Progress& snapshot) {
            auto record = downloading(downloadShare * snapshot.fractionCompleted(),
                                      std::min(snapshot.completedFiles, total), total);
            record.completedBytes = snapshot.completedBytes;
            record.totalBytes = snapshot.totalBytes;
            report(progress, record);
        },
        shutdown_.get_token());
    for (const auto& name : files)
        if (!fs::exists(downloaded / name)) throw InferenceError(name + " is not in the speech model's repository");
    report(progress, downloading(downloadShare, total, total));

    report(progress, phase(downloadShare, Progress::Phase::compiling));
    ParakeetModel::writeQuantizedEncoder(downloaded, shutdown_.get_token());
    report(progress, phase(compileShare, Progress::Phase::compiling));

    report(progress, phase(listingShare, Progress::Phase::listing));
    writeCompletionRecord(downloaded);
    return downloaded;
}

std::shared_ptr<const SpeechRecognitionEngine::ModelBundle> ParakeetSpeechEngine::load(
    const fs::path& folder, ModelVersion, EncoderPrecision, const ProgressCallback& progress) {
    report(progress, phase(listingShare, Progress::Phase::listing));
    if (!isComplete(folder)) throw InferenceError("The speech model's files are incomplete in " + folder.string());
    if (shutdown_.stop_requested()) throw CancellationError();
    return std::make_shared<ParakeetModelBundle>(ParakeetModel::load(folder, ParakeetModel::Precision::int8));
}

std::shared_ptr<SpeechRecognitionEngine::Recognizer> ParakeetSpeechEngine::createRecognizer() {
    return std::make_shared<ParakeetEngineRecognizer>(options_, tokenPickers_);
}

void ParakeetSpeechEngine::loadIntoRecognizer(Recognizer& recognizer, std::shared_ptr<const ModelBundle> bundle) {
    auto& target = downcast<ParakeetEngineRecognizer>(recognizer, "The recognizer");
    if (!bundle) throw InferenceError("There is no model bundle to load");
    const auto& model = downcast<const ParakeetModelBundle>(*bundle, "The model bundle").model;
    auto loaded = std::make_unique<ParakeetRecognizer>(model, target.options, target.tokenPickers);
    std::lock_guard lock(target.mutex);
    target.recognizer = std::move(loaded);
}

int ParakeetSpeechEngine::decoderLayerCount(Recognizer& recognizer) {
    auto& target = downcast<ParakeetEngineRecognizer>(recognizer, "The recognizer");
    std::lock_guard lock(target.mutex);
    return target.loaded().decoderLayerCount();
}

std::unique_ptr<SpeechRecognitionEngine::DecoderState> ParakeetSpeechEngine::freshDecoderState(int decoderLayers) {
    if (decoderLayers <= 0) throw InferenceError("A decoder state needs at least one layer");
    return std::make_unique<ParakeetEngineDecoderState>(decoderLayers);
}

SpeechRecognitionEngine::RecognitionResult ParakeetSpeechEngine::recognize(Recognizer& recognizer,
                                                                           std::span<const float> samples,
                                                                           DecoderState& state,
                                                                           const std::optional<std::string>&) {
    auto& target = downcast<ParakeetEngineRecognizer>(recognizer, "The recognizer");
    auto& decoder = downcast<ParakeetEngineDecoderState>(state, "The decoder state").state;
    std::lock_guard lock(target.mutex);
    return {target.loaded().recognize(samples, decoder).text};
}

void ParakeetSpeechEngine::warm(Recognizer& recognizer) {
    auto& target = downcast<ParakeetEngineRecognizer>(recognizer, "The recognizer");
    std::unique_lock lock(target.mutex, std::try_to_lock);
    if (lock && target.recognizer) target.recognizer->warm();
}

}  // namespace murmurline
