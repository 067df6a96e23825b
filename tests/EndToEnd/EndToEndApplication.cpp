// The application as the end-to-end tests run it: the product's whole run, with the speech
// engine of the tests' choosing.
//
//   murmurline-end-to-end [--pocketsphinx] [--recognitions FOLDER [--keep-samples]]
//                         [--threads N] [--forced-answers]
//                         [--forced-transcript TEXT --transcript-seconds SECONDS] [application arguments...]
//
// --pocketsphinx hands the coordinator the pocketsphinx engine, which hears synthesized
// speech word for word; without it the application runs its own engines.
// --recognitions records, in FOLDER/recognitions.jsonl, every recognition the engine returns
// (live passes and whole recordings alike, in order, one JSON object a line: "samples",
// "seconds", "finished" in milliseconds of the system clock, "text", and what the scheduler did
// with the process's threads meanwhile: see ThreadSchedule.h), so that a test can tell what the pipeline made of a recording without
// the application ever logging what was said; --keep-samples also keeps each recognition's
// 16 kHz samples as FOLDER/recognition-N.f32 (N from 0, raw native floats).
// --threads sets how many threads the speech and language models compute on (the product
// uses every hardware thread).
// --forced-answers has the language model answer each polishing prompt with the text it was
// given, through its real forward passes (benchmarks: a random model never ends an answer);
// with --recognitions, each generation's start and end go to FOLDER/generations.jsonl.
// --forced-transcript has the speech model's decoder say TEXT, spelled with the model's own
// vocabulary, as if it took SECONDS to say and is said again after that (benchmarks: a random
// model never ends a sentence, so no checkpoint would find one to polish while the user
// speaks); the encoder and the decoder's steps still run through the real model.
#include "App/Shell/Application.h"
#include "EndToEnd/Recognitions.h"
#include "EndToEnd/PocketsphinxSpeechEngine.h"
#include "EndToEnd/ThreadSchedule.h"
#include "Inference/Parakeet/ForcedTranscriptPicker.h"
#include "Inference/Parakeet/ParakeetSpeechEngine.h"
#include "Inference/Qwen3/ForcedAnswerPicker.h"
#include "Platform/Linux/CurlModelHubClient.h"
#include "Platform/Linux/SoxrResampler.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace murmurline {
namespace {

// Passes every call to the engine it wraps and records what each recognition returned.
class RecordingSpeechEngine final : public SpeechRecognitionEngine {
public:
    // `threads`: those a recognition computes on, its caller included.
    RecordingSpeechEngine(std::unique_ptr<SpeechRecognitionEngine> engine, std::filesystem::path folder,
                          bool keepSamples, unsigned threads)
        : engine_(std::move(engine)),
          folder_(std::move(folder)),
          keepSamples_(keepSamples),
          threads_(threads) {
        std::filesystem::create_directories(folder_);
    }

    std::filesystem::path defaultModelFolder(std::string_view repository) const override {
        return engine_->defaultModelFolder(repository);
    }
    bool isModelPresent(const std::filesystem::path& folder, ModelVersion version,
                        EncoderPrecision precision) const override {
        return engine_->isModelPresent(folder, version, precision);
    }
    std::filesystem::path download(const std::optional<std::filesystem::path>& folder, bool forceRedownload,
                                   ModelVersion version, EncoderPrecision precision,
                                   const ProgressCallback& progress) override {
        return engine_->download(folder, forceRedownload, version, precision, progress);
    }
    std::shared_ptr<const ModelBundle> load(const std::filesystem::path& folder, ModelVersion version,
                                            EncoderPrecision precision, const ProgressCallback& progress) override {
        return engine_->load(folder, version, precision, progress);
    }
    std::shared_ptr<Recognizer> createRecognizer() override { return engine_->createRecognizer(); }
    void loadIntoRecognizer(Recognizer& recognizer, std::shared_ptr<const ModelBundle> bundle) override {
        engine_->loadIntoRecognizer(recognizer, std::move(bundle));
    }
    int decoderLayerCount(Recognizer& recognizer) override { return engine_->decoderLayerCount(recognizer); }
    std::unique_ptr<DecoderState> freshDecoderState(int decoderLayers) override {
        return engine_->freshDecoderState(decoderLayers);
    }
    void warm(Recognizer& recognizer) override { engine_->warm(recognizer); }
    void shutDown() override { engine_->shutDown(); }
    const Resampler& resampler() const override { return engine_->resampler(); }

    RecognitionResult recognize(Recognizer& recognizer, std::span<const float> samples, DecoderState& state,
                                const std::optional<std::string>& languageHint) override {
        const endtoend::ScheduleSnapshot before = endtoend::scheduleSnapshot();
        const auto started = std::chrono::steady_clock::now();
        RecognitionResult result = engine_->recognize(recognizer, samples, state, languageHint);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const double finished = endtoend::systemMilliseconds();
        record(samples, seconds, finished, result.text,
               endtoend::passSchedule(before, endtoend::scheduleSnapshot(), threads_));
        return result;
    }

private:
    // The samples first, so that a reader who sees the line finds them complete; each line is
    // written whole and flushed, so a reader never sees half a record as a whole one.
    void record(std::span<const float> samples, double seconds, double finished, const std::string& text,
                const endtoend::PassSchedule& schedule) {
        std::lock_guard lock(mutex_);
        if (keepSamples_) {
            std::ofstream out(folder_ / ("recognition-" + std::to_string(count_) + ".f32"), std::ios::binary);
            out.write(reinterpret_cast<const char*>(samples.data()),
                      static_cast<std::streamsize>(samples.size_bytes()));
        }
        ++count_;
        nlohmann::json fields{
            {"samples", samples.size()}, {"seconds", seconds}, {"finished", finished}, {"text", text}};
        fields.update(schedule.json());
        const std::string line = fields.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + '\n';
        std::ofstream out(folder_ / endtoend::recognitionsFileName, std::ios::app | std::ios::binary);
        out << line << std::flush;
    }

    std::unique_ptr<SpeechRecognitionEngine> engine_;
    std::filesystem::path folder_;
    bool keepSamples_;
    unsigned threads_;
    std::mutex mutex_;
    std::size_t count_ = 0;
};

// The forced answers, each generation recorded from the prompt's hand-over to its last pick.
Qwen3LanguageModelRuntime::TokenPickerFactory recordedForcedAnswers(std::optional<std::filesystem::path> folder) {
    auto forced = testing::forcedAnswerPickers();
    if (!folder) return forced;
    std::filesystem::create_directories(*folder);
    return [forced, file = *folder / endtoend::generationsFileName](
               const Tokenizer& tokenizer, std::span<const TokenId> prompt,
               std::span<const TokenId> stopTokens) -> TokenPicker {
        const double started = endtoend::systemMilliseconds();
        auto pick = forced(tokenizer, prompt, stopTokens);
        auto generated = std::make_shared<std::size_t>(0);
        const std::vector<TokenId> stops(stopTokens.begin(), stopTokens.end());
        return [pick, generated, stops, started, file](std::span<const float> logits) {
            const TokenId token = pick(logits);
            if (std::find(stops.begin(), stops.end(), token) == stops.end()) {
                ++*generated;
                return token;
            }
            const std::string line = nlohmann::json{{"started", started},
                                                    {"ended", endtoend::systemMilliseconds()},
                                                    {"tokens", *generated}}
                                         .dump() +
                                     '\n';
            std::ofstream(file, std::ios::app | std::ios::binary) << line << std::flush;
            return token;
        };
    };
}

}  // namespace
}  // namespace murmurline

int main(int argc, char** argv) {
    using namespace murmurline;
    bool pocketsphinx = false;
    bool keepSamples = false;
    bool forcedAnswers = false;
    std::optional<std::filesystem::path> recognitions;
    unsigned threads = 0;
    std::optional<testing::ForcedTranscript> forcedTranscript;
    std::vector<char*> arguments;
    for (int index = 0; index < argc; ++index) {
        const bool hasValue = index + 1 < argc;
        if (index > 0 && std::strcmp(argv[index], "--pocketsphinx") == 0) {
            pocketsphinx = true;
        } else if (index > 0 && std::strcmp(argv[index], "--forced-answers") == 0) {
            forcedAnswers = true;
        } else if (index > 0 && std::strcmp(argv[index], "--keep-samples") == 0) {
            keepSamples = true;
        } else if (index > 0 && hasValue && std::strcmp(argv[index], "--recognitions") == 0) {
            recognitions = argv[++index];
        } else if (index > 0 && hasValue && std::strcmp(argv[index], "--threads") == 0) {
            threads = static_cast<unsigned>(std::stoul(argv[++index]));
        } else if (index > 0 && hasValue && std::strcmp(argv[index], "--forced-transcript") == 0) {
            if (!forcedTranscript) forcedTranscript.emplace();
            forcedTranscript->text = argv[++index];
        } else if (index > 0 && hasValue && std::strcmp(argv[index], "--transcript-seconds") == 0) {
            if (!forcedTranscript) forcedTranscript.emplace();
            forcedTranscript->seconds = std::stod(argv[++index]);
        } else {
            arguments.push_back(argv[index]);
        }
    }

    // The product's engine is made as the application makes it, over its own download client
    // and resampler, which outlive the run.
    CurlModelHubClient hub(ParakeetSpeechEngine::defaultDataFolder());
    SoxrResampler resampler;
    ApplicationOptions options;
    options.languageModelThreads = threads;
    if (forcedAnswers) options.languageModelTokenPickers = recordedForcedAnswers(recognitions);
    options.makeSpeechEngine = [&]() -> std::unique_ptr<SpeechRecognitionEngine> {
        std::unique_ptr<SpeechRecognitionEngine> engine;
        if (pocketsphinx) {
            engine = std::make_unique<PocketsphinxSpeechEngine>();
        } else {
            engine = std::make_unique<ParakeetSpeechEngine>(
                hub, resampler, ParakeetRecognizer::Options{threads, 0},
                forcedTranscript ? testing::forcedTranscriptPickers(*forcedTranscript)
                                 : ParakeetTokenPickerFactory{});
        }
        if (recognitions)
            engine = std::make_unique<RecordingSpeechEngine>(
                std::move(engine), *recognitions, keepSamples,
                threads != 0 ? threads : std::max(1u, std::thread::hardware_concurrency()));
        return engine;
    };
    int count = static_cast<int>(arguments.size());
    arguments.push_back(nullptr);
    return runApplication(count, arguments.data(), std::move(options));
}
