#include "Inference/Parakeet/ParakeetSpeechEngine.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "Inference/Core/InferenceError.h"
#include "Platform/ModelHubClient.h"

namespace murmurline {

namespace {

namespace fs = std::filesystem;

// Shares of the whole preparation: the downloads dominate, then the int8 preparation, then
// the final check.
constexpr double downloadShare = 0.90;
constexpr double compileShare = 0.97;
constexpr double listingShare = 0.99;

void report(const ParakeetSpeechEngine::ProgressCallback& progress, ParakeetSpeechEngine::Progress record) {
    if (progress) progress(record);
}

ParakeetSpeechEngine::Progress downloading(double fraction, int completed, int total) {
    ParakeetSpeechEngine::Progress record;
    record.fractionCompleted = fraction;
    record.phase = ParakeetSpeechEngine::Progress::Phase::downloading;
    record.completedFiles = completed;
    record.totalFiles = total;
    return record;
}

ParakeetSpeechEngine::Progress phase(double fraction, ParakeetSpeechEngine::Progress::Phase phase) {
    ParakeetSpeechEngine::Progress record;
    record.fractionCompleted = fraction;
    record.phase = phase;
    if (phase == ParakeetSpeechEngine::Progress::Phase::compiling)
        record.modelName = std::string(ParakeetSpeechEngine::modelName);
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
    const nlohmann::json record{{"repository", ParakeetSpeechEngine::repositoryId}, {"files", files}};
    const fs::path target = folder / ParakeetSpeechEngine::completionRecordFileName;
    const fs::path temporary = target.string() + ".partial";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << record.dump(2);
        out.flush();
        if (!out) throw InferenceError("The model's completion record could not be written");
    }
    std::error_code error;
    fs::rename(temporary, target, error);
    if (error) throw InferenceError("The model's completion record could not be moved into place");
}

}  // namespace

const std::vector<std::string>& ParakeetSpeechEngine::downloadedFiles() {
    static const std::vector<std::string> files = {ParakeetModel::configFileName, ParakeetModel::weightsFileName};
    return files;
}

fs::path ParakeetSpeechEngine::defaultDataFolder() {
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') return fs::path(data) / "murmurline";
    if (const char* home = std::getenv("HOME"); home && *home)
        return fs::path(home) / ".local" / "share" / "murmurline";
    return fs::temp_directory_path() / "murmurline";
}

fs::path ParakeetSpeechEngine::defaultModelFolder() {
    return ModelHubClient::repositoryFolder(defaultDataFolder(), repositoryId);
}

bool ParakeetSpeechEngine::isModelPresent(const fs::path& folder) {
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

fs::path ParakeetSpeechEngine::download(const ProgressCallback& progress, std::stop_token stop) {
    const fs::path folder = hub_.localRepositoryFolder(repositoryId);
    if (isModelPresent(folder)) return folder;

    // One file per snapshot request, so that progress can say which file of how many is
    // under way; files already complete are kept by the hub client.
    const auto& files = downloadedFiles();
    const int total = static_cast<int>(files.size());
    fs::path downloaded;
    for (int i = 0; i < total; ++i) {
        report(progress, downloading(downloadShare * i / total, i, total));
        downloaded = hub_.downloadSnapshot(
            {std::string(repositoryId), "main"}, {files[i]},
            [&](const ModelHubClient::Progress& file) {
                report(progress, downloading(downloadShare * (i + file.fractionCompleted()) / total, i, total));
            },
            stop);
        if (!fs::exists(downloaded / files[i]))
            throw InferenceError(files[i] + " is not in the model's repository");
    }
    report(progress, downloading(downloadShare, total, total));

    report(progress, phase(downloadShare, Progress::Phase::compiling));
    ParakeetModel::writeQuantizedEncoder(downloaded);
    report(progress, phase(compileShare, Progress::Phase::compiling));

    report(progress, phase(listingShare, Progress::Phase::listing));
    writeCompletionRecord(downloaded);
    return downloaded;
}

ParakeetSpeechEngine::ModelBundle ParakeetSpeechEngine::load(const fs::path& folder, const ProgressCallback& progress) {
    report(progress, phase(listingShare, Progress::Phase::listing));
    if (!isModelPresent(folder)) throw InferenceError("The speech model's files are incomplete in " + folder.string());
    return ParakeetModel::load(folder, ParakeetModel::Precision::int8);
}

std::shared_ptr<ParakeetSpeechEngine::Recognizer> ParakeetSpeechEngine::createRecognizer(
    ParakeetRecognizer::Options options) {
    return std::make_shared<Recognizer>(options);
}

ParakeetRecognizer& ParakeetSpeechEngine::Recognizer::loaded() {
    if (!recognizer_) throw InferenceError("The recognizer has no model loaded");
    return *recognizer_;
}

void ParakeetSpeechEngine::loadIntoRecognizer(Recognizer& recognizer, ModelBundle bundle) {
    if (!bundle) throw InferenceError("There is no model bundle to load");
    auto loaded = std::make_unique<ParakeetRecognizer>(std::move(bundle), recognizer.options_);
    std::lock_guard lock(recognizer.mutex_);
    recognizer.recognizer_ = std::move(loaded);
}

int ParakeetSpeechEngine::decoderLayerCount(Recognizer& recognizer) {
    std::lock_guard lock(recognizer.mutex_);
    return recognizer.loaded().decoderLayerCount();
}

ParakeetDecoderState ParakeetSpeechEngine::freshDecoderState(Recognizer& recognizer, int layers) {
    std::lock_guard lock(recognizer.mutex_);
    return recognizer.loaded().makeDecoderState(layers);
}

std::string ParakeetSpeechEngine::recognize(Recognizer& recognizer, std::span<const float> samples,
                                            ParakeetDecoderState& state) {
    std::lock_guard lock(recognizer.mutex_);
    return recognizer.loaded().recognize(samples, state).text;
}

ModelPreparationUpdate ParakeetSpeechEngine::preparationUpdate(const Progress& progress) {
    std::string status;
    switch (progress.phase) {
    case Progress::Phase::downloading: {
        const int total = progress.totalFiles;
        status = "Downloading file " + std::to_string(std::min(progress.completedFiles + 1, total)) + " of " +
                 std::to_string(total) + "…";
        break;
    }
    case Progress::Phase::compiling: status = "Optimizing for this computer…"; break;
    case Progress::Phase::listing: status = "Checking model files…"; break;
    }
    constexpr double lowest = 0.02, highest = 0.96;
    const double fraction = std::isnan(progress.fractionCompleted) ? lowest
                                                                   : std::clamp(progress.fractionCompleted, lowest, highest);
    return ModelPreparationUpdate(fraction, status);
}

std::vector<float> ParakeetSpeechEngine::resample(std::span<const float> samples, double fromRate) {
    if (!(fromRate > 0.0)) throw InferenceError("Audio at a sample rate of " + std::to_string(fromRate) + " Hz cannot be resampled");
    if (fromRate == sampleRate || samples.empty()) return {samples.begin(), samples.end()};
    const auto length = static_cast<std::size_t>(static_cast<double>(samples.size()) * sampleRate / fromRate + 0.5);
    std::vector<float> out(length);
    std::size_t produced = 0;
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    const soxr_error_t error = soxr_oneshot(fromRate, sampleRate, 1, samples.data(), samples.size(), nullptr,
                                            out.data(), out.size(), &produced, nullptr, &quality, nullptr);
    if (error) throw InferenceError(std::string("Resampling failed: ") + error);
    out.resize(produced);
    return out;
}

}  // namespace murmurline
