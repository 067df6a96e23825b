#pragma once

#include "Platform/SpeechRecognitionEngine.h"
#include "Support/RecordingResampler.h"

#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace murmurline {

// A speech engine run by the test: it records every call, reports the progress records it
// is given, fails an operation on request, and recognizes with a function of the samples.
// Its presence test keeps the engine contract with an in-memory completion record, which a
// download sets only once it completed. Gating comes from the executor the calls run on.
class ScriptedSpeechEngine final : public SpeechRecognitionEngine {
public:
    enum class Operation { download, load, createRecognizer, loadIntoRecognizer, recognize };

    std::filesystem::path defaultFolder = "/models/parakeet-tdt-0.6b-v3";
    std::vector<Progress> downloadProgress;
    std::vector<Progress> loadProgress;
    int decoderLayers = 2;
    // The recognized text for the samples (16 kHz mono); empty text by default.
    std::function<std::string(std::span<const float>)> transcriber;
    // Runs inside every recognition, before it returns: where a test lets time pass.
    std::function<void()> duringRecognition;

    // The next call of `operation` throws `error` (once per call to this).
    void failNext(Operation operation, std::exception_ptr error);
    // Whether the completion record is there, as a finished download leaves it.
    void setModelComplete(bool complete);

    std::vector<std::string> calls() const;
    int callCount(std::string_view prefix) const;
    const RecordingResampler& recordingResampler() const { return resampler_; }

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
    RecognitionResult recognize(Recognizer& recognizer, std::span<const float> samples, DecoderState& state,
                                const std::optional<std::string>& languageHint) override;
    void warm(Recognizer& recognizer) override;
    const Resampler& resampler() const override { return resampler_; }

private:
    void record(std::string call);
    void throwIfScripted(Operation operation);

    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::multimap<Operation, std::exception_ptr> failures_;
    bool complete_ = false;
    RecordingResampler resampler_;
};

}  // namespace murmurline
