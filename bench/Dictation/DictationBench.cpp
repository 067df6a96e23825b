// A whole dictation on the real services, as the application wires them, with full-size
// random models (Parakeet TDT 0.6B v3's and Qwen3-0.6B's shapes) generated here: a recording
// read from a file is fed to the dictation controller chunk by chunk at the pace a microphone
// delivers it, then accepted. Prints, for 10 s and 60 s recordings at 8 and 2 threads, with
// polishing off and on: the time from `accept()` to the text reaching the inserter, the
// engine's time to recognize the whole recording once (measured in the same runs, between
// them), their ratio, the processor time spent while recording (in cores), the main thread's
// busy time from `accept()` until the dictation is over (its jobs' wall time: what a key press
// or a repaint would wait behind), and the time of one polish call of a sentence on the same
// runtime. Median, spread and 90th percentile of the runs; polishing off also after an idle
// pause before each dictation; with polishing on, how much of accept to text a segment's
// polishing, begun while recording, still took after the acceptance; the process's resident
// memory after each thread count and at its most. The preferences are a real file, synced as
// in the application.
//
// No microphone, keys or windows: the capture device is fed from a thread, the desktop is
// faked, and the pasteboard stamps the moment the text arrives.
//
//   dictation_bench [--runs10 N] [--runs60 N] [--polished10 N] [--polished60 N] [--polish-runs N]
//                   [--paused10 N] [--pause SECONDS] [--threads A,B] [--audio FILE]
//
// --runs10 and --runs60 count the runs without polishing (default 20 and 2), --polished10 and
// --polished60 those with it (default 20 and 0), --paused10 the 10 s dictations after an idle
// pause of --pause seconds (default 3 after 120 s; 0 leaves them out), --polish-runs the
// single polish calls (3). A random language model never ends its answers, so the language
// model runs with forced answers: each polishing prompt is answered with the text it was
// given, then the end of the turn, through the model's real prefill and decode, as a real
// model's accepted answer would cost. A random speech model never ends a sentence, so with
// flite's voice its decoder is made to say the paragraph flite reads, with its punctuation,
// where each word falls in the audio (through the real encoder and decoder steps): the
// checkpoints find sentences and polish them while recording, as with a real model.
//
// The speech is flite's voice looped (or FILE), else a synthetic speech-like signal.

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "App/Core/AppPreferences.h"
#include "App/Core/UsageStatistics.h"
#include "Audio/AudioSampleLoader.h"
#include "Background/DictationController.h"
#include "Concurrency/SerialThread.h"
#include "Concurrency/CallAndWait.h"
#include "Concurrency/SteadyClock.h"
#include "Concurrency/Strand.h"
#include "Concurrency/ThreadPool.h"
#include "Inference/Core/CpuFeatures.h"
#include "Inference/Parakeet/ParakeetInt8Kernels.h"
#include "Inference/Parakeet/ForcedTranscriptPicker.h"
#include "Inference/Parakeet/ParakeetLinear.h"
#include "Inference/Parakeet/ParakeetSpeechEngine.h"
#include "Inference/Parakeet/ParakeetTestModel.h"
#include "Inference/Qwen3/QuantizedKernels.h"
#include "Inference/Qwen3/Qwen3Checkpoint.h"
#include "Inference/Qwen3/ForcedAnswerPicker.h"
#include "Inference/Qwen3/Qwen3LanguageModelRuntime.h"
#include "Inference/Tokenizer/Qwen3TestData.h"
#include "Platform/Linux/JsonDefaultsStore.h"
#include "Platform/Linux/SndfileAudioFiles.h"
#include "Platform/Linux/SoxrResampler.h"
#include "Platform/ModelHubClient.h"
#include "Platform/SystemLog.h"
#include "Support/BlockingWait.h"
#include "Support/ChildProcess.h"
#include "Support/FakeKeyEventPoster.h"
#include "Support/FakePermissions.h"
#include "Support/FakeTriggerKeyState.h"
#include "Support/FakeWorkspace.h"
#include "Support/Subprocess.h"
#include "Support/TimedCallLog.h"
#include "Base/Logger.h"
#include "Base/RandomIdSource.h"
#include "Transcription/ModelRunner.h"
#include "Transcription/TranscriptCleaner.h"
#include "Transcription/TranscriptPostProcessor.h"

namespace fs = std::filesystem;
using namespace murmurline;
using WallClock = std::chrono::steady_clock;

namespace {

constexpr double sampleRate = 16000;
constexpr std::size_t chunkFrames = 160;  // 10 ms, as the capture delivers it
const char* const sentence = "we met at the station a little after nine and walked to the office together";

double seconds(WallClock::duration d) { return std::chrono::duration<double>(d).count(); }

double processSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

struct Spread {
    double median = 0, low = 0, high = 0, p90 = 0;
};
Spread spreadOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    if (n == 0) return {};
    const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    // The nearest-rank 90th percentile.
    const std::size_t rank = std::max<std::size_t>((9 * n + 9) / 10, 1);
    return {median, values.front(), values.back(), values[std::min(n, rank) - 1]};
}

// This process's resident memory now and at its most, in MB.
std::pair<double, double> residentMegabytes() {
    std::ifstream status("/proc/self/status");
    double now = 0, peak = 0;
    for (std::string line; std::getline(status, line);) {
        const auto megabytes = [&] { return std::stod(line.substr(line.find(':') + 1)) / 1024.0; };
        if (line.starts_with("VmRSS:")) now = megabytes();
        if (line.starts_with("VmHWM:")) peak = megabytes();
    }
    return {now, peak};
}

// The language model's generations, each from its prompt's hand-over to its last pick, so that
// a dictation can tell how long a polish begun before the acceptance still ran after it.
class GenerationLog {
public:
    struct Generation {
        WallClock::time_point started, ended;
    };

    Qwen3LanguageModelRuntime::TokenPickerFactory pickers() {
        return [this, forced = testing::forcedAnswerPickers()](const Tokenizer& tokenizer,
                                                               std::span<const TokenId> prompt,
                                                               std::span<const TokenId> stopTokens) -> TokenPicker {
            const auto started = WallClock::now();
            auto pick = forced(tokenizer, prompt, stopTokens);
            std::vector<TokenId> stops(stopTokens.begin(), stopTokens.end());
            return [this, pick, stops, started](std::span<const float> logits) {
                const TokenId token = pick(logits);
                if (std::find(stops.begin(), stops.end(), token) != stops.end()) {
                    std::lock_guard lock(mutex_);
                    generations_.push_back({started, WallClock::now()});
                }
                return token;
            };
        };
    }
    // How long after `moment` the generations running at it went on (0 when none was).
    double runningAfter(WallClock::time_point moment) const {
        std::lock_guard lock(mutex_);
        double longest = 0;
        for (const auto& g : generations_)
            if (g.started < moment && g.ended > moment)
                longest = std::max(longest, std::chrono::duration<double>(g.ended - moment).count());
        return longest;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Generation> generations_;
};

// A hub whose repositories are already on disk under its base.
class LocalHub final : public ModelHubClient {
public:
    explicit LocalHub(fs::path base) : base_(std::move(base)) {}
    fs::path localRepositoryFolder(std::string_view repositoryId) const override {
        return repositoryFolder(base_, repositoryId);
    }
    fs::path downloadSnapshot(const Repository& repository, const std::vector<std::string>&, const ProgressHandler&,
                              std::stop_token) override {
        return localRepositoryFolder(repository.id);
    }

private:
    fs::path base_;
};

// A microphone fed by a thread of the benchmark.
class FedDevice final : public AudioCaptureDevice {
public:
    std::optional<Device> device(std::string_view) override { return Device{"bench", "Bench"}; }
    std::optional<Device> defaultDevice() override { return Device{"bench", "Bench"}; }
    std::unique_ptr<Capture> makeCapture(const Device&, Callbacks callbacks) override {
        return std::make_unique<Running>(*this, std::move(callbacks));
    }

    void waitUntilRunning() {
        std::unique_lock lock(mutex_);
        started_.wait(lock, [&] { return current_ != nullptr; });
    }
    void push(std::span<const float> samples) {
        AudioPCMBuffer buffer({AudioFormat::CommonFormat::pcmFloat32, sampleRate, 1, false},
                              std::uint32_t(samples.size()));
        auto plane = buffer.floatChannelData(0);
        std::copy(samples.begin(), samples.end(), plane.begin());
        buffer.setFrameLength(std::uint32_t(samples.size()));
        std::lock_guard lock(mutex_);
        if (current_) current_->onBuffer(std::move(buffer));
    }

private:
    struct Running final : Capture {
        Running(FedDevice& owner, Callbacks callbacks) : owner(owner), callbacks(std::move(callbacks)) {}
        ~Running() override { stopRunning(); }
        bool startRunning() override {
            std::lock_guard lock(owner.mutex_);
            owner.current_ = &callbacks;
            owner.started_.notify_all();
            return running = true;
        }
        bool isRunning() const override {
            std::lock_guard lock(owner.mutex_);
            return running;
        }
        void stopRunning() override {
            std::lock_guard lock(owner.mutex_);
            if (owner.current_ == &callbacks) owner.current_ = nullptr;
            running = false;
        }
        FedDevice& owner;
        Callbacks callbacks;
        bool running = false;
    };

    mutable std::mutex mutex_;
    std::condition_variable started_;
    Callbacks* current_ = nullptr;
};

// The application's speech engine, with the start and end of its last recognition noted, so
// that the time after acceptance can be split into the wait for the final pass, the pass
// itself and what follows it.
class TimedSpeechEngine final : public SpeechRecognitionEngine {
public:
    explicit TimedSpeechEngine(SpeechRecognitionEngine& engine) : engine_(engine) {}

    struct Pass {
        WallClock::time_point start, end;
        std::size_t samples = 0;
    };
    Pass lastPass() const {
        std::lock_guard lock(mutex_);
        return last_;
    }
    Pass passBeforeLast() const {
        std::lock_guard lock(mutex_);
        return previous_;
    }

    fs::path defaultModelFolder(std::string_view repository) const override {
        return engine_.defaultModelFolder(repository);
    }
    bool isModelPresent(const fs::path& folder, ModelVersion version, EncoderPrecision precision) const override {
        return engine_.isModelPresent(folder, version, precision);
    }
    fs::path download(const std::optional<fs::path>& folder, bool forceRedownload, ModelVersion version,
                      EncoderPrecision precision, const ProgressCallback& progress) override {
        return engine_.download(folder, forceRedownload, version, precision, progress);
    }
    std::shared_ptr<const ModelBundle> load(const fs::path& folder, ModelVersion version,
                                            EncoderPrecision precision, const ProgressCallback& progress) override {
        return engine_.load(folder, version, precision, progress);
    }
    std::shared_ptr<Recognizer> createRecognizer() override { return engine_.createRecognizer(); }
    void loadIntoRecognizer(Recognizer& recognizer, std::shared_ptr<const ModelBundle> bundle) override {
        engine_.loadIntoRecognizer(recognizer, std::move(bundle));
    }
    int decoderLayerCount(Recognizer& recognizer) override { return engine_.decoderLayerCount(recognizer); }
    std::unique_ptr<DecoderState> freshDecoderState(int decoderLayers) override {
        return engine_.freshDecoderState(decoderLayers);
    }
    RecognitionResult recognize(Recognizer& recognizer, std::span<const float> samples, DecoderState& state,
                                const std::optional<std::string>& languageHint) override {
        const auto start = WallClock::now();
        RecognitionResult result = engine_.recognize(recognizer, samples, state, languageHint);
        std::lock_guard lock(mutex_);
        previous_ = last_;
        last_ = {start, WallClock::now(), samples.size()};
        return result;
    }
    void warm(Recognizer& recognizer) override { engine_.warm(recognizer); }
    const Resampler& resampler() const override { return engine_.resampler(); }

private:
    SpeechRecognitionEngine& engine_;
    mutable std::mutex mutex_;
    Pass last_, previous_;
};

// The main thread as the controller and the services see it: every job it runs is timed.
class TimedExecutor final : public Executor {
public:
    explicit TimedExecutor(Executor& underlying) : underlying_(underlying) {}
    void post(Job job) override {
        underlying_.post([this, job = std::move(job)] {
            const auto start = std::chrono::steady_clock::now();
            job();
            busyNanoseconds_ += (std::chrono::steady_clock::now() - start).count();
        });
    }
    bool runsInCurrentThread() const override { return underlying_.runsInCurrentThread(); }
    void reset() { busyNanoseconds_ = 0; }
    double busySeconds() const { return double(busyNanoseconds_.load()) / 1e9; }

private:
    Executor& underlying_;
    std::atomic<std::int64_t> busyNanoseconds_{0};
};

class QuietLog final : public SystemLog {
public:
    void write(Level, std::string_view, std::string_view, std::string_view) override {}
};

// The inserter's pasteboard: keeps the text and the moment it arrived.
class StampingPasteboard final : public Pasteboard {
public:
    bool replaceContents(std::string_view text) override {
        std::lock_guard lock(mutex_);
        text_ = std::string(text);
        stamp_ = WallClock::now();
        arrived_.notify_all();
        return true;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        stamp_.reset();
    }
    std::pair<WallClock::time_point, std::string> wait() {
        std::unique_lock lock(mutex_);
        arrived_.wait(lock, [&] { return stamp_.has_value(); });
        return {*stamp_, text_};
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::optional<WallClock::time_point> stamp_;
    std::string text_;
};

// The services of the application for one thread count, minus the desktop.
struct Services {
    Services(unsigned threads, ParakeetTokenPickerFactory transcript)
        : speechHub(ParakeetSpeechEngine::defaultDataFolder()),
          parakeet(speechHub, resampler, {threads, 0}, std::move(transcript)),
          speechEngine(parakeet),
          modelRunner(speechEngine, timedMain, speechWorkers, clock),
          languageRuntime(threads, generations.pickers()),
          postProcessor(std::make_shared<TranscriptPostProcessor>(TranscriptPostProcessor::Services{
              languageRuntime, [](const fs::path& base) { return std::make_unique<LocalHub>(base); }, timedMain,
              loads, inferenceLane, clock})) {
        workspace.running = {workspace.ownProcess, 200};
        workspace.front = FrontmostApplication{200};
        controller = DictationController::create(
            {preferences, modelRunner, postProcessor, nullptr, usageStatistics,
             CaptureSession::Environment{
                 &device, &files, &resampler, &clock, &background,
                 [](const std::string& label) { return std::make_unique<SerialThread>(label); },
                 &RandomIdSource::makeUUIDString},
             permissions, pasteboard, workspace, keys, triggerKey, files, resampler, timedMain, background,
             background, clock, ids});
    }
    ~Services() {
        callAndWait(main, [&] {
            controller->stop();
            controller.reset();
        });
    }

    GenerationLog generations;
    SteadyClock clock;
    SerialThread main{"main"};
    TimedExecutor timedMain{main};
    ThreadPool background{4};
    Strand defaultsWrites{background};
    ThreadPool speechWorkers{2};
    ThreadPool loads{1};
    ThreadPool generationThread{1};
    Strand inferenceLane{generationThread};
    SndfileAudioFiles files;
    SoxrResampler resampler;
    LocalHub speechHub;
    ParakeetSpeechEngine parakeet;
    TimedSpeechEngine speechEngine;
    ModelRunner modelRunner;
    Qwen3LanguageModelRuntime languageRuntime;
    std::shared_ptr<TranscriptPostProcessor> postProcessor;
    JsonDefaultsStore defaults{fs::path(std::getenv("XDG_DATA_HOME")) / "defaults.json"};
    AppPreferences preferences{defaults};
    UsageStatistics usageStatistics{defaults, &defaultsWrites};
    FedDevice device;
    FakePermissions permissions;
    StampingPasteboard pasteboard;
    TimedCallLog desktopCalls{clock};
    FakeWorkspace workspace{desktopCalls};
    FakeKeyEventPoster keys{desktopCalls};
    FakeTriggerKeyState triggerKey;
    RandomIdSource ids;
    std::shared_ptr<DictationController> controller;
};

struct Dictation {
    double acceptToText = 0;
    // From acceptance to the start of the final pass, that pass, and from its end to the text.
    double waitForPass = 0, pass = 0, afterPass = 0;
    // How long a checkpoint recognition still ran after the acceptance (0 when none did).
    double checkpointAfterAccept = 0;
    // How long a segment's polishing, begun while recording, still ran after the acceptance.
    double polishingAfterAccept = 0;
    double recordingCores = 0;    // processor seconds per second while recording
    double mainAfterRelease = 0;  // the main thread's busy time from acceptance to idle
    std::string text;
};

// One recording fed at the microphone's pace, then accepted.
Dictation dictate(Services& s, const std::vector<float>& audio, bool polishing) {
    callAndWait(s.main, [&] {
        s.preferences.setPostProcessingEnabled(polishing);
        s.controller->beginRecording(DictationController::RecordingMode::continuous);
    });
    s.device.waitUntilRunning();
    s.pasteboard.clear();

    const auto start = WallClock::now();
    const double cpuStart = processSeconds();
    for (std::size_t at = 0, k = 0; at < audio.size(); at += chunkFrames, ++k) {
        std::this_thread::sleep_until(start +
                                      std::chrono::microseconds(std::int64_t(k * chunkFrames * 1e6 / sampleRate)));
        s.device.push(std::span(audio).subspan(at, std::min(chunkFrames, audio.size() - at)));
    }
    // The last chunk's own time passes before the key would be released.
    std::this_thread::sleep_until(start + std::chrono::microseconds(std::int64_t(audio.size() * 1e6 / sampleRate)));
    const double cpu = processSeconds() - cpuStart;
    const double wall = seconds(WallClock::now() - start);

    const auto accepted = WallClock::now();
    s.timedMain.reset();
    spawn(s.timedMain, s.controller->accept());
    const auto [arrived, text] = s.pasteboard.wait();
    const auto pass = s.speechEngine.lastPass();
    const auto checkpoint = s.speechEngine.passBeforeLast();
    Dictation result{seconds(arrived - accepted),
                     seconds(pass.start - accepted),
                     seconds(pass.end - pass.start),
                     seconds(arrived - pass.end),
                     std::max(0.0, seconds(checkpoint.end - accepted)),
                     s.generations.runningAfter(accepted),
                     cpu / wall,
                     0,
                     text};
    if (pass.samples != audio.size())
        std::printf("  (the last recognition heard %zu samples of %zu)\n", pass.samples, audio.size());
    // Back to idle (the success display) before the next recording.
    while (callAndWait(s.main, [&] { return s.controller->phase->kind; }) != DictationController::Phase::Kind::idle)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    result.mainAfterRelease = s.timedMain.busySeconds();
    return result;
}

double recognizeOnce(Services& s, const std::vector<float>& audio) {
    const auto start = WallClock::now();
    blockingWait(s.main, s.modelRunner.transcribe(audio, EngineChoice::parakeet));
    return seconds(WallClock::now() - start);
}

double polishOnce(Services& s, const std::string& text) {
    const auto start = WallClock::now();
    blockingWait(s.main, s.postProcessor->polish(text, PostProcessingModel::qwen3_0_6b));
    return seconds(WallClock::now() - start);
}

const char* const paragraph =
    "We met at the station a little after nine and walked to the office together. The plan for the spring "
    "release still needs a review from the design team. Maria thinks the budget is fine, but she wants the "
    "numbers checked again. After lunch we talked about hiring two more people for the support desk.";

// flite's voice reading `paragraph`, when flite is installed; else a speech-like signal:
// voiced syllables (a pitch with its harmonics under a syllable envelope) and pauses.
// `spoken` tells whether the samples say the paragraph.
std::vector<float> speech(const fs::path& folder, const std::optional<fs::path>& given, bool& spoken) {
    SndfileAudioFiles files;
    SoxrResampler resampler;
    fs::path file = given.value_or(folder / "speech.wav");
    spoken = false;
    if (!given) {
        if (Subprocess::run({"flite", "-t", paragraph, "-o", file.string()}).exitCode != 0) file.clear();
    }
    if (!file.empty() && fs::exists(file)) {
        std::printf("speech: %s\n", given ? file.c_str() : "flite's voice, looped");
        spoken = !given;
        return AudioSampleLoader::loadMono16k(files, resampler, file);
    }
    std::printf("speech: a synthetic speech-like signal\n");
    std::vector<float> samples(std::size_t(8 * sampleRate));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double t = double(i) / sampleRate;
        const double syllable = std::fmod(t, 0.25) / 0.25;
        const bool pause = std::fmod(t, 2.0) > 1.6;
        const double envelope = pause ? 0 : std::sin(M_PI * syllable);
        const double pitch = 120 + 30 * std::sin(2 * M_PI * 0.5 * t);
        double value = 0;
        for (int h = 1; h <= 12; ++h) value += std::sin(2 * M_PI * pitch * h * t) / h;
        samples[i] = float(0.08 * envelope * value);
    }
    return samples;
}

std::vector<float> looped(const std::vector<float>& source, double durationSeconds) {
    std::vector<float> out(std::size_t(durationSeconds * sampleRate));
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = source[i % source.size()];
    return out;
}

std::string load() {
    std::ifstream in("/proc/loadavg");
    std::string one, five;
    in >> one >> five;
    return one + " " + five;
}

std::size_t words(const std::string& text) {
    std::size_t count = 0;
    bool inWord = false;
    for (const char c : text) {
        const bool space = c == ' ' || c == '\n' || c == '\t';
        if (!space && !inWord) ++count;
        inWord = !space;
    }
    return count;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int runs10 = 20, runs60 = 2, polished10 = 20, polished60 = 0, polishRuns = 3, paused10 = 3, pauseSeconds = 120;
    std::vector<unsigned> threadCounts{8, 2};
    std::optional<fs::path> audioFile;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--runs10")
            runs10 = std::stoi(argv[i + 1]);
        else if (option == "--runs60")
            runs60 = std::stoi(argv[i + 1]);
        else if (option == "--polished10")
            polished10 = std::stoi(argv[i + 1]);
        else if (option == "--polished60")
            polished60 = std::stoi(argv[i + 1]);
        else if (option == "--polish-runs")
            polishRuns = std::stoi(argv[i + 1]);
        else if (option == "--paused10")
            paused10 = std::stoi(argv[i + 1]);
        else if (option == "--pause")
            pauseSeconds = std::max(1, std::stoi(argv[i + 1]));
        else if (option == "--audio")
            audioFile = fs::path(argv[i + 1]);
        else if (option == "--threads") {
            threadCounts.clear();
            std::string list = argv[i + 1];
            for (std::size_t at = 0; at < list.size();) {
                const std::size_t comma = std::min(list.find(',', at), list.size());
                threadCounts.push_back(unsigned(std::stoi(list.substr(at, comma - at))));
                at = comma + 1;
            }
        }
    }

    // Both models go where the application looks for them, under a data folder of our own.
    const fs::path data = fs::temp_directory_path() / ("dictation-bench-" + std::to_string(::getpid()));
    fs::create_directories(data);
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    Logger::installDestination(std::make_shared<QuietLog>());
    const auto tokenizer = testdata::qwen3TokenizerFolder();
    if (!fs::exists(tokenizer / "tokenizer.json")) {
        std::fprintf(stderr, "%s\n", testdata::missingQwen3DataMessage());
        return 1;
    }
    const auto generateStart = WallClock::now();
    testing::runInChildProcess("generating the speech model", [&] {
        const fs::path folder = ParakeetSpeechEngine::defaultParakeetFolder();
        testing::writeParakeetTestModel(folder, testing::ParakeetTestShape::fullSize(), 3);
        // The download path with every file present: the int8 encoder and the completion record.
        LocalHub hub(ParakeetSpeechEngine::defaultDataFolder());
        SoxrResampler resampler;
        ParakeetSpeechEngine(hub, resampler).download(std::nullopt, false, {}, {}, {});
    });
    testing::runInChildProcess("generating the language model", [&] {
        const fs::path folder = TranscriptPostProcessor::modelFolder(PostProcessingModel::qwen3_0_6b,
                                                                     TranscriptPostProcessor::modelCacheRoot());
        testing::writeQwen3CheckpointWithTokenizer(folder, tokenizer);
        if (!TranscriptPostProcessor::isModelDownloaded(PostProcessingModel::qwen3_0_6b))
            throw std::runtime_error("the language model folder is not complete");
    });
    std::printf("generated both models in %.1f s\n", seconds(WallClock::now() - generateStart));
    std::printf("cpu: %s\n", CpuFeatures::detected().description().c_str());
    std::printf("kernels: Parakeet int8 %s, Qwen3 %s\n", std::string(instructionSetName(ParakeetLinear::kernel())).c_str(),
                std::string(instructionSetName(bestQuantizedKernelSet())).c_str());

    bool spoken = false;
    const std::vector<float> voice = speech(data, audioFile, spoken);
    // What a real model would write for flite's reading, said over the reading's length and
    // again as the recording loops it.
    const ParakeetTokenPickerFactory transcript = spoken ? testing::forcedTranscriptPickers(
                                                               {paragraph, double(voice.size()) / sampleRate})
                                                         : ParakeetTokenPickerFactory{};
    std::printf("speech model: %s\n", spoken
                                          ? "forced to say the paragraph flite reads, where it falls in the audio"
                                          : "its own random tokens");
    std::printf(
        "random models with forced answers: each polish answers with the text it was given through the "
        "model's real passes\n");
    std::printf("load at start: %s\n\n", load().c_str());

    struct Row {
        int duration;
        unsigned threads;
        bool polishing;
        int runs;
        Spread acceptToText, recognition, cores, mainAfterRelease;
        double ratio;
        int pause = 0;  // idle seconds before each dictation
        Spread polishingAfterAccept{};
    };
    std::vector<Row> rows;
    std::vector<std::pair<unsigned, std::pair<double, double>>> residents;
    const auto rowOf = [](int duration, unsigned threads, bool polishing, const std::vector<Dictation>& dictations,
                          const Spread& whole, int pause) {
        std::vector<double> times, cores, mainTimes, polishingLeft;
        for (const auto& d : dictations) {
            times.push_back(d.acceptToText);
            cores.push_back(d.recordingCores);
            mainTimes.push_back(d.mainAfterRelease * 1e3);
            polishingLeft.push_back(d.polishingAfterAccept);
        }
        const Spread acceptToText = spreadOf(times);
        return Row{duration,
                   threads,
                   polishing,
                   int(dictations.size()),
                   acceptToText,
                   whole,
                   spreadOf(cores),
                   spreadOf(mainTimes),
                   acceptToText.median / whole.median,
                   pause,
                   spreadOf(polishingLeft)};
    };
    std::vector<std::pair<unsigned, Spread>> polishCosts;
    for (const unsigned threads : threadCounts) {
        Services services(threads, transcript);
        blockingWait(services.main, services.modelRunner.prepare(EngineChoice::parakeet));
        blockingWait(services.main, services.postProcessor->prepare(PostProcessingModel::qwen3_0_6b, nullptr));
        polishOnce(services, sentence);  // warms the prompt cache as a dictation would
        std::vector<double> polishTimes;
        for (int i = 0; i < std::max(1, polishRuns); ++i) polishTimes.push_back(polishOnce(services, sentence));
        polishCosts.emplace_back(threads, spreadOf(polishTimes));
        std::printf("threads %u: one polish call of a %zu-word sentence: median %.3f s (%.3f-%.3f), load %s\n",
                    threads, words(sentence), polishCosts.back().second.median, polishCosts.back().second.low,
                    polishCosts.back().second.high, load().c_str());

        for (const int duration : {10, 60}) {
            const std::vector<float> audio = looped(voice, duration);
            const int runsOff = duration == 10 ? runs10 : runs60;
            const int runsOn = duration == 10 ? polished10 : polished60;
            if (runsOff <= 0 && runsOn <= 0) continue;
            dictate(services, looped(voice, 2), false);  // warms the capture and the pipeline
            std::vector<Dictation> off, on;
            std::vector<double> recognition;
            for (int run = 0; run < std::max(runsOff, runsOn); ++run) {
                // Alternated, so that each variant sees the same share of the machine's load.
                const auto dictateOff = [&] {
                    if (run < runsOff) off.push_back(dictate(services, audio, false));
                };
                const auto dictateOn = [&] {
                    if (run < runsOn) on.push_back(dictate(services, audio, true));
                };
                if (run % 2 == 0)
                    dictateOff();
                else
                    dictateOn();
                recognition.push_back(recognizeOnce(services, audio));
                if (run % 2 == 0)
                    dictateOn();
                else
                    dictateOff();
                std::printf("  %2d s, %u threads, run %d: one recognition %.3f s", duration, threads, run + 1,
                            recognition.back());
                for (const auto* variant : {&off, &on}) {
                    if (int(variant->size()) != run + 1) continue;
                    const Dictation& d = variant->back();
                    std::printf(
                        "; polishing %s: accept to text %.3f s (to final pass %.3f, of it a checkpoint %.3f; "
                        "pass %.3f; after %.3f), main thread busy %.1f ms",
                        variant == &off ? "off" : "on", d.acceptToText, d.waitForPass, d.checkpointAfterAccept,
                        d.pass, d.afterPass, d.mainAfterRelease * 1e3);
                }
                std::printf("; load %s\n", load().c_str());
                // Where a polished dictation's time went: each language-model call of it.
                if (run < runsOn) {
                    const auto calls = blockingWait(services.main, services.postProcessor->drainCallRecords());
                    for (const auto& call : calls)
                        std::printf(
                            "    polish call: %s, %s, %d words, %d prompt tokens (%d reused), %d generated, "
                            "prompt %.3f s, generation %.3f s\n",
                            std::string(PostProcessingCallRecord::rawValue(call.stage)).c_str(),
                            std::string(PostProcessingCallRecord::rawValue(call.outcome)).c_str(),
                            call.sourceWordCount, call.promptTokenCount, call.reusedPromptTokenCount,
                            call.generatedTokenCount, call.promptSeconds, call.generationSeconds);
                }
            }
            if (!off.empty() && !on.empty())
                std::printf("  %2d s: %zu words inserted; with polishing the text %s the one without\n", duration,
                            words(off.back().text), on.back().text == off.back().text ? "equals" : "differs from");
            const Spread whole = spreadOf(recognition);
            for (const auto* variant : {&off, &on})
                if (!variant->empty()) rows.push_back(rowOf(duration, threads, variant == &on, *variant, whole, 0));

            // The first dictation after the user left the machine idle, each beside one
            // recognition of the same samples right after it.
            if (duration != 10 || paused10 <= 0) continue;
            std::vector<Dictation> paused;
            std::vector<double> pausedRecognition;
            for (int run = 0; run < paused10; ++run) {
                std::this_thread::sleep_for(std::chrono::seconds(pauseSeconds));
                paused.push_back(dictate(services, audio, false));
                pausedRecognition.push_back(recognizeOnce(services, audio));
                const Dictation& d = paused.back();
                std::printf(
                    "  %2d s, %u threads, after %d s idle, run %d: accept to text %.3f s (to final pass %.3f; "
                    "pass %.3f; after %.3f), then one recognition %.3f s; load %s\n",
                    duration, threads, pauseSeconds, run + 1, d.acceptToText, d.waitForPass, d.pass, d.afterPass,
                    pausedRecognition.back(), load().c_str());
            }
            rows.push_back(rowOf(duration, threads, false, paused, spreadOf(pausedRecognition), pauseSeconds));
        }
        residents.emplace_back(threads, residentMegabytes());
    }

    std::printf(
        "\nduration threads polishing idle-before runs | accept to text: median (min-max) p90 | one "
        "recognition: median (min-max) | difference | ratio | target | polishing left at the acceptance: "
        "median (min-max) | cores while recording: median (min-max) | main thread busy after the release: "
        "median (min-max)\n");
    for (const auto& r : rows) {
        // The end-to-end targets, less the paste wait that this bench's pasteboard does not
        // have: polishing off, the median within 110 ms and the 90th percentile within
        // 250 ms of one recognition; after an idle pause, 1.2 times the warm median; polishing
        // on, 0.6 s at 8 threads and 1.2 s at fewer.
        std::string verdict;
        if (r.pause > 0) {
            double warm = 0;
            for (const auto& other : rows)
                if (other.duration == r.duration && other.threads == r.threads && !other.polishing &&
                    other.pause == 0)
                    warm = other.acceptToText.median;
            verdict = (warm > 0 && r.acceptToText.median <= 1.2 * warm ? "held: " : "missed: ") +
                      std::to_string(warm > 0 ? r.acceptToText.median / warm : 0.0).substr(0, 4) + "x warm";
        } else if (r.polishing) {
            verdict = r.acceptToText.median <= (r.threads >= 8 ? 0.6 : 1.2) ? "held" : "missed";
        } else {
            verdict = r.acceptToText.median - r.recognition.median <= 0.110 &&
                              r.acceptToText.p90 - r.recognition.median <= 0.250
                          ? "held"
                          : "missed";
        }
        std::printf(
            "%3d s %2u %-3s %4d s %d | %.3f s (%.3f-%.3f) %.3f | %.3f s (%.3f-%.3f) | %+.3f s | %.2f | %s | "
            "%.3f s (%.3f-%.3f) | %.2f (%.2f-%.2f) | %.1f ms (%.1f-%.1f)\n",
            r.duration, r.threads, r.polishing ? "on" : "off", r.pause, r.runs, r.acceptToText.median,
            r.acceptToText.low, r.acceptToText.high, r.acceptToText.p90, r.recognition.median, r.recognition.low,
            r.recognition.high, r.acceptToText.median - r.recognition.median, r.ratio, verdict.c_str(),
            r.polishingAfterAccept.median, r.polishingAfterAccept.low, r.polishingAfterAccept.high, r.cores.median,
            r.cores.low, r.cores.high, r.mainAfterRelease.median, r.mainAfterRelease.low, r.mainAfterRelease.high);
    }
    for (const auto& [threads, resident] : residents)
        std::printf("resident memory after the %u-thread rows: %.0f MB, at most %.0f MB so far\n", threads,
                    resident.first, resident.second);
    std::printf("load at end: %s\n", load().c_str());
    fs::remove_all(data);
    return 0;
}
