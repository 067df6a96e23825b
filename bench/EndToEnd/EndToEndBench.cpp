// The whole application's speed from the trigger key's release to the text in another
// process's field, on the real desktop stack (Xvfb, openbox, trayer, PulseAudio; see
// bench/EndToEnd/run), with random models of Parakeet TDT 0.6B's and Qwen3-0.6B's full
// sizes, for a 10 s utterance, polishing off and on, at 8 and 2 threads, and polishing off
// once more with each dictation after a long idle pause. Beside it, the same speech engine at
// the same thread count recognizes the very samples the application recognized last for that
// dictation, in this process, alternating with the dictations so that both see the same load;
// and the application's own time after the release is split into the wait for its final
// pass, the pass, and what follows it.
//
// A random language model never ends an answer, so the application runs with forced answers:
// each polishing prompt is answered, through the model's real prefill and decode, with the
// text it was given, then the end of the turn, as an accepted answer of a real model would be.
// A random speech model never ends a sentence either, so its decoder is made to say the spoken
// sentence, with its punctuation, where it falls in the audio (through the real encoder and
// decoder steps): the live passes find sentences and polish them while the user speaks, as
// they would with a real model. The reference recognition decodes the same way.
//
// Each row also gives the application's resident memory when its last dictation is over, and
// the most it held during the row.
//
//   end_to_end_bench APPLICATION PASTE_TARGET WORK_FOLDER [RUNS [PAUSE_SECONDS [PAUSED_RUNS [POLISHING]]]]
//
// RUNS defaults to 20, PAUSE_SECONDS to 120 and PAUSED_RUNS to 3 (0 leaves the idle rows out);
// POLISHING "off" leaves the rows with polishing out.
// WORK_FOLDER keeps the generated models between runs of the benchmark.
#include "Inference/Core/CpuFeatures.h"
#include "Inference/Parakeet/ForcedTranscriptPicker.h"
#include "Inference/Qwen3/Qwen3Checkpoint.h"
#include "Inference/Tokenizer/Qwen3TestData.h"
#include "Platform/Linux/HunspellSpellChecker.h"
#include "Transcription/SpellingDictionary.h"
#include "Transcription/TranscriptCleaner.h"
// Last: it brings X11's macros.
#include "EndToEnd/EndToEndDesktop.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace murmurline {
namespace {
using namespace endtoend;

constexpr double utteranceSeconds = 10.0;
// What release to text may add to one warm recognition, polishing off: the median and the
// 90th percentile (a live pass still running at the release is waited for). The paste delay
// of the text inserter is inside both.
constexpr double targetMarginMilliseconds = 110.0;
constexpr double targetMarginP90Milliseconds = 250.0;
// A dictation after a long pause against the warm dictations' median.
constexpr double targetPausedRatio = 1.2;
// Release to text with polishing on, at 8 threads and at fewer.
constexpr double targetPolishingMilliseconds8 = 600.0;
constexpr double targetPolishingMillisecondsFewer = 1200.0;

double secondsSince(Steady::time_point since) {
    return std::chrono::duration<double>(Steady::now() - since).count();
}

struct Spread {
    double median = 0, low = 0, high = 0, p90 = 0;
};
Spread spreadOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    if (values.empty()) return {};
    const std::size_t n = values.size();
    const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    // The nearest-rank 90th percentile.
    const std::size_t rank = (9 * n + 9) / 10;
    return {median, values.front(), values.back(), values[std::min(n, std::max<std::size_t>(rank, 1)) - 1]};
}

std::string fmtRatio(double ratio) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2fx", ratio);
    return text;
}

std::string loadAverage() { return readFile("/proc/loadavg").substr(0, 14); }

// 16-bit mono PCM of a WAV file as flite writes it, chunk by chunk.
struct Wave {
    std::uint32_t rate = 0;
    std::vector<std::int16_t> samples;
};
Wave readWave(const fs::path& file) {
    const std::string bytes = readFile(file);
    Wave wave;
    std::size_t at = 12;
    while (at + 8 <= bytes.size()) {
        std::uint32_t size = 0;
        std::memcpy(&size, bytes.data() + at + 4, 4);
        const std::string id = bytes.substr(at, 4);
        if (id == "fmt ") std::memcpy(&wave.rate, bytes.data() + at + 12, 4);
        if (id == "data") {
            wave.samples.resize(std::min<std::size_t>(size, bytes.size() - at - 8) / 2);
            std::memcpy(wave.samples.data(), bytes.data() + at + 8, wave.samples.size() * 2);
        }
        at += 8 + size + (size & 1);
    }
    return wave;
}
void writeWave(const fs::path& file, const Wave& wave) {
    std::ofstream out(file, std::ios::binary);
    const auto put32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    const auto put16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const auto data = static_cast<std::uint32_t>(wave.samples.size() * 2);
    out.write("RIFF", 4);
    put32(36 + data);
    out.write("WAVEfmt ", 8);
    put32(16);
    put16(1);
    put16(1);
    put32(wave.rate);
    put32(wave.rate * 2);
    put16(2);
    put16(16);
    out.write("data", 4);
    put32(data);
    out.write(reinterpret_cast<const char*>(wave.samples.data()), data);
}

// The sentence flite says, and what a real model would write for it.
constexpr const char* spokenSentence = "please call me back tomorrow morning, and bring the blue folder with you";
constexpr const char* writtenSentence = "Please call me back tomorrow morning, and bring the blue folder with you.";

struct LoopedSpeech {
    fs::path file;
    double periodSeconds = 0;  // one sentence and the pause after it
};

// flite's sentence, looped to exactly `seconds`, with a short pause between repeats.
LoopedSpeech loopedSpeech(const fs::path& folder, double seconds) {
    const auto spoken = speak(folder / "sentence.wav", "rms", spokenSentence);
    if (!spoken) throw std::runtime_error("flite failed");
    const Wave once = readWave(*spoken);
    if (once.rate == 0 || once.samples.empty()) throw std::runtime_error("flite wrote no samples");
    Wave looped{once.rate, {}};
    const auto total = static_cast<std::size_t>(seconds * once.rate);
    while (looped.samples.size() < total) {
        looped.samples.insert(looped.samples.end(), once.samples.begin(), once.samples.end());
        looped.samples.insert(looped.samples.end(), once.rate / 5, 0);
    }
    looped.samples.resize(total);
    const fs::path file = folder / "utterance.wav";
    writeWave(file, looped);
    return {file, double(once.samples.size() + once.rate / 5) / once.rate};
}

// The application's resident memory now and at its most, in MB, from /proc.
struct Resident {
    double now = 0, peak = 0;
};
Resident residentOf(pid_t pid) {
    Resident resident;
    std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        const auto kilobytes = [&] { return std::stod(line.substr(line.find(':') + 1)) / 1024.0; };
        if (line.starts_with("VmRSS:")) resident.now = kilobytes();
        if (line.starts_with("VmHWM:")) resident.peak = kilobytes();
    }
    return resident;
}

// Qwen3-0.6B's shapes, with the small repository's byte-level tokenizer: ids the tokenizer
// does not know read as no text, so a random model's answers fail the acceptance rules and
// its generation runs to the output limit. Only when Qwen3's own tokenizer is not fetched.
testing::TinyQwen3Shape qwen3FullSize() {
    testing::TinyQwen3Shape shape;
    shape.hidden = 1024;
    shape.layers = 28;
    shape.heads = 16;
    shape.keyValueHeads = 8;
    shape.headDim = 128;
    shape.intermediate = 3072;
    shape.vocabulary = 151936;
    shape.groupSize = 64;
    shape.tied = true;
    return shape;
}

// Qwen3-0.6B's checkpoint with Qwen3's own tokenizer (scripts/fetch-test-data) where the
// application looks for its language model. The byte-level tokenizer spells every prompt
// byte by byte, four times the tokens Qwen3's would take, and never reaches the end of a
// forced answer within the output limit: the polishing rows would measure neither.
// A model left by a run without the tokenizer is replaced.
void installQwen3ModelWithItsTokenizer() {
    namespace fs = std::filesystem;
    const fs::path tokenizer = testdata::qwen3TokenizerFolder();
    if (!fs::exists(tokenizer / "tokenizer.json")) {
        std::printf(
            "Qwen3's tokenizer is not fetched (scripts/fetch-test-data): the polishing rows run on a "
            "byte-level tokenizer and are no figure\n");
        installQwen3Model(qwen3FullSize());
        return;
    }
    const fs::path folder = TranscriptPostProcessor::modelFolder(PostProcessingModel::qwen3_0_6b,
                                                                 TranscriptPostProcessor::modelCacheRoot());
    std::error_code error;
    const bool hasItsTokenizer = fs::file_size(folder / "tokenizer.json", error) ==
                                 fs::file_size(tokenizer / "tokenizer.json");
    if (hasItsTokenizer && TranscriptPostProcessor::isModelDownloaded(PostProcessingModel::qwen3_0_6b)) return;
    fs::remove_all(folder);
    testing::writeQwen3CheckpointWithTokenizer(folder, tokenizer);
    if (!TranscriptPostProcessor::isModelDownloaded(PostProcessingModel::qwen3_0_6b))
        throw std::runtime_error("the language model in " + folder.string() + " is not complete");
}

std::string cleanedAsTheApplicationDoes(const std::string& text) {
    static SpellingDictionary dictionary(
        std::make_shared<HunspellSpellChecker>(HunspellSpellChecker::systemDictionaryFolders(), "C.UTF-8"),
        [](const std::function<void()>& job) { job(); });
    return TranscriptCleaner::clean(text, dictionary);
}

// The product's speech engine in this process, for the reference recognition.
class ReferenceEngine {
public:
    ReferenceEngine(unsigned threads, const testing::ForcedTranscript& transcript)
        : threads_(threads),
          hub_(ParakeetSpeechEngine::defaultDataFolder()),
          engine_(hub_, resampler_, {threads, 0}, testing::forcedTranscriptPickers(transcript)) {
        const auto folder = engine_.defaultModelFolder(SpeechRecognitionEngine::parakeetRepository);
        bundle_ = engine_.load(folder, SpeechRecognitionEngine::ModelVersion::v3,
                               SpeechRecognitionEngine::EncoderPrecision::int8, {});
        recognizer_ = engine_.createRecognizer();
        engine_.loadIntoRecognizer(*recognizer_, bundle_);
    }
    // Milliseconds for one recognition of `samples`, as the application makes one, and what
    // the scheduler did with this process's threads meanwhile.
    double recognize(const std::vector<float>& samples, PassSchedule* schedule = nullptr) {
        const ScheduleSnapshot before = scheduleSnapshot();
        const auto started = Steady::now();
        auto state = engine_.freshDecoderState(engine_.decoderLayerCount(*recognizer_));
        engine_.recognize(*recognizer_, samples, *state, std::nullopt);
        const double seconds = secondsSince(started);
        if (schedule) *schedule = passSchedule(before, scheduleSnapshot(), threads_);
        return 1e3 * seconds;
    }

private:
    unsigned threads_;
    CurlModelHubClient hub_;
    SoxrResampler resampler_;
    ParakeetSpeechEngine engine_;
    std::shared_ptr<const SpeechRecognitionEngine::ModelBundle> bundle_;
    std::shared_ptr<SpeechRecognitionEngine::Recognizer> recognizer_;
};

struct Row {
    unsigned threads = 0;
    bool polishing = false;
    int pauseSeconds = 0;  // idle time before each counted dictation; 0: a second apart
    Spread releaseToText, recognition, inAppFinalPass, beforeFinalPass, afterFinalPass, addedToFinalPass,
        polishingAtRelease;
    // The final pass in the application and the reference pass: waits for a processor summed
    // over the pass's threads, the other threads' run time, the machine's busy cores.
    Spread finalPassWait, finalPassOthers, finalPassMachine, referenceWait, referenceOthers, referenceMachine,
        finalPassSlices, referenceSlices;
    int exact = 0, runs = 0, passRunningAtRelease = 0;
    Resident resident;
    std::string load;
};

struct Bench {
    std::string application, pasteTarget;
    fs::path work;
    int runs = 20;
    int pauseSeconds = 120;
    int pausedRuns = 3;
    bool withPolishing = true;

    Desktop desktop;
    std::unique_ptr<VirtualMicrophone> microphone;
    std::unique_ptr<PasteTarget> target;
    Window targetWindow = 0;
    LoopedSpeech speech;

    void clearField() {
        desktop.key(XK_Control_L, true);
        desktop.tap(XK_a);
        desktop.key(XK_Control_L, false);
        desktop.tap(XK_BackSpace);
        waitUntil([&] { return target->contents().empty(); }, 5s);
    }

    Row measure(ApplicationHome& home, unsigned threads, bool polishing, int pause) {
        Row row;
        row.threads = threads;
        row.polishing = polishing;
        row.pauseSeconds = pause;
        const int counted = pause > 0 ? pausedRuns : runs;
        home.writePreferences(microphone->sourceName(), polishing);
        const fs::path recognitions = work / ("recognitions-" + std::to_string(threads) +
                                              (polishing ? "-on" : "-off") + (pause > 0 ? "-paused" : ""));
        fs::remove_all(recognitions);
        desktop.activate(targetWindow);
        RunningApplication running;
        const std::vector<std::string> arguments{application,
                                                 "--recognitions",
                                                 recognitions.string(),
                                                 "--keep-samples",
                                                 "--threads",
                                                 std::to_string(threads),
                                                 "--forced-answers",
                                                 "--forced-transcript",
                                                 writtenSentence,
                                                 "--transcript-seconds",
                                                 std::to_string(speech.periodSeconds)};
        if (const auto problem = startApplication(desktop, arguments, home.environment(), work / "application.log",
                                                  targetWindow, running))
            throw std::runtime_error(*problem);
        ReferenceEngine reference(threads, {writtenSentence, speech.periodSeconds});

        std::vector<double> latencies, references, finalPasses, beforeFinal, afterFinal, added, stillPolishing;
        std::vector<double> finalWait, finalOthers, finalMachine, referenceWait, referenceOthers, referenceMachine,
            finalSlices, referenceSlices;
        // The first dictation loads the models; it is not counted.
        for (int run = -1; run < counted; ++run) {
            clearField();
            if (pause > 0 && run >= 0) std::this_thread::sleep_for(std::chrono::seconds(pause));
            const std::size_t before = readRecognitions(recognitions).size();
            const auto dictation = endtoend::dictateHeld(desktop, running, *target, targetWindow, *microphone,
                                                         speech.file, {}, 1ms);
            for (const auto& problem : dictation.problems) std::fprintf(stderr, "  problem: %s\n", problem.c_str());
            if (!dictation.milliseconds) throw std::runtime_error("no text arrived; the log:\n" + running.log());
            const auto records = readRecognitions(recognitions);
            if (records.size() <= before) throw std::runtime_error("no recognition was recorded");
            const auto samples = readRecognitionSamples(recognitions, records.size() - 1);
            // The application's final pass comes right after a live pass over nearly the same
            // audio; the reference is timed likewise, on its second pass over the samples.
            const double coldReferenceMs = reference.recognize(samples);
            PassSchedule referenceSchedule;
            const double referenceMs = reference.recognize(samples, &referenceSchedule);
            const bool exact = dictation.arrived == cleanedAsTheApplicationDoes(records.back().text);
            // Where the time after the release went: up to the start of the pass whose text
            // was pasted (a live pass still running, the microphone's stop), that pass, and
            // from its end to the text in the field (cleanup, polishing, the paste).
            const Recognition& last = records.back();
            const double finalPassMs = 1e3 * last.seconds;
            const double beforeMs = last.finished - finalPassMs - dictation.released;
            const double afterMs = *dictation.milliseconds - (last.finished - dictation.released);
            bool running = false;
            for (std::size_t index = before; index + 1 < records.size(); ++index)
                running = running || records[index].finished > dictation.released;
            // The part of release to text that a segment's polishing, begun while the user
            // spoke, still held after the release.
            double polishingMs = 0;
            for (const auto& generation : readGenerations(recognitions))
                if (generation.started < dictation.released && generation.ended > dictation.released)
                    polishingMs = std::max(polishingMs, generation.ended - dictation.released);
            std::printf(
                "  %u threads, polishing %-3s run %2d: release to text %7.0f ms, one recognition %6.0f ms (%6.0f "
                "ms "
                "before it); "
                "in the application: %5.0f ms to the final pass%s, the pass %5.0f ms, %6.0f ms after it; "
                "%zu recognitions, %.1f s of audio, text %s, %.0f ms of polishing left at the release (load %s)\n",
                threads, polishing ? "on" : "off", run, *dictation.milliseconds, referenceMs, coldReferenceMs,
                beforeMs, running ? " (a live pass was running)" : "", finalPassMs, afterMs,
                records.size() - before, last.samples / 16000.0, exact ? "exact" : "DIFFERS", polishingMs,
                loadAverage().c_str());
            const PassSchedule& finalSchedule = last.schedule;
            std::printf(
                "    scheduler: the final pass's %d threads waited %.1f ms for a processor and were put on one "
                "%llu times, %d other threads of the application ran %.1f ms beside it, the machine %.1f "
                "cores busy (%.1f stolen); the reference pass's %d threads waited %.1f ms and were put on one "
                "%llu times, %d other threads ran %.1f ms, the machine %.1f cores busy (%.1f stolen)\n",
                finalSchedule.passThreads, finalSchedule.passWaitMs,
                static_cast<unsigned long long>(finalSchedule.passSlices), finalSchedule.otherThreads,
                finalSchedule.otherRunMs, finalSchedule.machineBusyCores, finalSchedule.machineStolenCores,
                referenceSchedule.passThreads, referenceSchedule.passWaitMs,
                static_cast<unsigned long long>(referenceSchedule.passSlices), referenceSchedule.otherThreads,
                referenceSchedule.otherRunMs, referenceSchedule.machineBusyCores,
                referenceSchedule.machineStolenCores);
            std::fflush(stdout);
            if (run < 0) continue;
            latencies.push_back(*dictation.milliseconds);
            references.push_back(referenceMs);
            finalPasses.push_back(finalPassMs);
            beforeFinal.push_back(beforeMs);
            afterFinal.push_back(afterMs);
            added.push_back(*dictation.milliseconds - finalPassMs);
            stillPolishing.push_back(polishingMs);
            finalWait.push_back(finalSchedule.passWaitMs);
            finalOthers.push_back(finalSchedule.otherRunMs);
            finalMachine.push_back(finalSchedule.machineBusyCores);
            referenceWait.push_back(referenceSchedule.passWaitMs);
            referenceOthers.push_back(referenceSchedule.otherRunMs);
            referenceMachine.push_back(referenceSchedule.machineBusyCores);
            finalSlices.push_back(double(finalSchedule.passSlices));
            referenceSlices.push_back(double(referenceSchedule.passSlices));
            row.passRunningAtRelease += running;
            row.exact += exact;
            ++row.runs;
            if (pause == 0) std::this_thread::sleep_for(1s);
        }
        row.resident = residentOf(running.program->pid());
        running.program->stop();
        row.releaseToText = spreadOf(latencies);
        row.recognition = spreadOf(references);
        row.inAppFinalPass = spreadOf(finalPasses);
        row.beforeFinalPass = spreadOf(beforeFinal);
        row.afterFinalPass = spreadOf(afterFinal);
        row.addedToFinalPass = spreadOf(added);
        row.polishingAtRelease = spreadOf(stillPolishing);
        row.finalPassWait = spreadOf(finalWait);
        row.finalPassOthers = spreadOf(finalOthers);
        row.finalPassMachine = spreadOf(finalMachine);
        row.referenceWait = spreadOf(referenceWait);
        row.referenceOthers = spreadOf(referenceOthers);
        row.referenceMachine = spreadOf(referenceMachine);
        row.finalPassSlices = spreadOf(finalSlices);
        row.referenceSlices = spreadOf(referenceSlices);
        row.load = loadAverage();
        return row;
    }

    int run() {
        if (!desktop.isOpen() || !desktop.hasWindowManager() || !desktop.hasXTest())
            throw std::runtime_error("no X server with a window manager and XTest (bench/EndToEnd/run starts one)");
        if (std::getenv("PULSE_SERVER") == nullptr || !PulseAudioTestServer::ensureRunning())
            throw std::runtime_error("no audio server: " + PulseAudioTestServer::problem());
        std::printf("processor: %s\n", CpuFeatures::detected().description().c_str());

        fs::create_directories(work);
        ApplicationHome home(work);
        auto started = Steady::now();
        installParakeetModel(ParakeetSpeechEngine::defaultDataFolder(), testing::ParakeetTestShape::fullSize(), 3);
        std::printf("speech model ready in %.1f s\n", secondsSince(started));
        started = Steady::now();
        installQwen3ModelWithItsTokenizer();
        std::printf("language model ready in %.1f s\n", secondsSince(started));

        microphone = std::make_unique<VirtualMicrophone>("End-to-end bench microphone");
        speech = loopedSpeech(work, utteranceSeconds);
        target = std::make_unique<PasteTarget>(pasteTarget);
        if (!waitUntil([&] { return target->readyPid().has_value(); }, 15s))
            throw std::runtime_error("the paste target never reported ready");
        const pid_t targetPid = *target->readyPid();
        if (!waitUntil([&] { return desktop.ownerOf(desktop.activeWindow()) == targetPid; }, 10s))
            throw std::runtime_error("the paste target's window never became active");
        targetWindow = desktop.activeWindow();

        std::vector<Row> rows;
        for (const unsigned threads : {8u, 2u}) {
            for (const bool polishing : {false, true})
                if (!polishing || withPolishing) rows.push_back(measure(home, threads, polishing, 0));
            if (pausedRuns > 0) rows.push_back(measure(home, threads, false, pauseSeconds));
        }

        std::printf(
            "\n%.0f s utterance, %d runs a row (%d after each pause); median (lowest-highest) and 90th "
            "percentile in ms\n",
            utteranceSeconds, runs, pausedRuns);
        std::printf(
            "threads  polishing  idle before  release to text (p90)        one recognition     difference  "
            "exact text  target  load at the end\n");
        const auto warmOf = [&](const Row& paused) -> const Row* {
            for (const auto& row : rows)
                if (row.threads == paused.threads && !row.polishing && row.pauseSeconds == 0) return &row;
            return nullptr;
        };
        for (const auto& row : rows) {
            const double difference = row.releaseToText.median - row.recognition.median;
            std::string verdict;
            if (row.pauseSeconds > 0) {
                const Row* warm = warmOf(row);
                const double ratio = warm ? row.releaseToText.median / warm->releaseToText.median : 0;
                verdict = fmtRatio(ratio) + (ratio <= targetPausedRatio ? " of warm: held" : " of warm: missed");
            } else if (row.polishing) {
                const double limit = row.threads >= 8 ? targetPolishingMilliseconds8
                                                      : targetPolishingMillisecondsFewer;
                verdict = row.releaseToText.median <= limit ? "held" : "missed";
            } else {
                const bool held = difference <= targetMarginMilliseconds &&
                                  row.releaseToText.p90 - row.recognition.median <= targetMarginP90Milliseconds;
                verdict = held ? "held" : "missed";
            }
            std::printf(
                "%7u  %-9s  %9d s  %6.0f (%5.0f-%6.0f) %6.0f  %5.0f (%5.0f-%5.0f)  %10.0f  %4d of %-3d  %s  %s\n",
                row.threads, row.polishing ? "on" : "off", row.pauseSeconds, row.releaseToText.median,
                row.releaseToText.low, row.releaseToText.high, row.releaseToText.p90, row.recognition.median,
                row.recognition.low, row.recognition.high, difference, row.exact, row.runs, verdict.c_str(),
                row.load.c_str());
        }
        std::printf(
            "\ntargets: polishing off, difference <= %.0f ms and p90 - recognition <= %.0f ms; after a pause, "
            "<= %.1fx the warm median; polishing on, <= %.0f ms at 8 threads and <= %.0f ms at fewer\n",
            targetMarginMilliseconds, targetMarginP90Milliseconds, targetPausedRatio, targetPolishingMilliseconds8,
            targetPolishingMillisecondsFewer);
        std::printf("\nin the application, median (lowest-highest) in ms\n");
        std::printf(
            "threads  polishing  idle before  release to final pass  final pass          after it               "
            "release to text less the final pass  a live pass running at the release  polishing left at the "
            "release\n");
        for (const auto& row : rows)
            std::printf(
                "%7u  %-9s  %9d s  %5.0f (%5.0f-%5.0f)    %5.0f (%5.0f-%5.0f)  %6.0f (%5.0f-%6.0f)  "
                "%6.0f (%5.0f-%6.0f) %-6s       %d of %-27d  %6.0f (%5.0f-%6.0f)\n",
                row.threads, row.polishing ? "on" : "off", row.pauseSeconds, row.beforeFinalPass.median,
                row.beforeFinalPass.low, row.beforeFinalPass.high, row.inAppFinalPass.median,
                row.inAppFinalPass.low, row.inAppFinalPass.high, row.afterFinalPass.median, row.afterFinalPass.low,
                row.afterFinalPass.high, row.addedToFinalPass.median, row.addedToFinalPass.low,
                row.addedToFinalPass.high,
                row.polishing ? "-" : (row.addedToFinalPass.median <= targetMarginMilliseconds ? "held" : "missed"),
                row.passRunningAtRelease, row.runs, row.polishingAtRelease.median, row.polishingAtRelease.low,
                row.polishingAtRelease.high);
        std::printf(
            "\nthe scheduler over the final pass in the application and over the reference pass, median "
            "(lowest-highest): ms its threads waited for a processor, times they were put on one, ms the "
            "process's other threads ran, the machine's busy cores\n");
        std::printf(
            "threads  polishing  idle before  final pass: waited        put on            others ran         "
            "machine          reference: waited        put on            others ran         machine\n");
        for (const auto& row : rows)
            std::printf(
                "%7u  %-9s  %9d s  %6.1f (%5.1f-%6.1f)  %5.0f (%5.0f-%5.0f)  %5.1f (%5.1f-%5.1f)  "
                "%4.1f (%3.1f-%3.1f)  %6.1f (%5.1f-%6.1f)  %5.0f (%5.0f-%5.0f)  %5.1f (%5.1f-%5.1f)  "
                "%4.1f (%3.1f-%3.1f)\n",
                row.threads, row.polishing ? "on" : "off", row.pauseSeconds, row.finalPassWait.median,
                row.finalPassWait.low, row.finalPassWait.high, row.finalPassSlices.median, row.finalPassSlices.low,
                row.finalPassSlices.high, row.finalPassOthers.median, row.finalPassOthers.low,
                row.finalPassOthers.high, row.finalPassMachine.median, row.finalPassMachine.low,
                row.finalPassMachine.high, row.referenceWait.median, row.referenceWait.low, row.referenceWait.high,
                row.referenceSlices.median, row.referenceSlices.low, row.referenceSlices.high,
                row.referenceOthers.median, row.referenceOthers.low, row.referenceOthers.high,
                row.referenceMachine.median, row.referenceMachine.low, row.referenceMachine.high);
        std::printf("\nthe application's resident memory in MB, after the row's last dictation and at its most\n");
        std::printf("threads  polishing  idle before  resident  peak\n");
        for (const auto& row : rows)
            std::printf("%7u  %-9s  %9d s  %8.0f  %4.0f\n", row.threads, row.polishing ? "on" : "off",
                        row.pauseSeconds, row.resident.now, row.resident.peak);
        return 0;
    }
};

}  // namespace
}  // namespace murmurline

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(
            stderr,
            "usage: %s APPLICATION PASTE_TARGET WORK_FOLDER [RUNS [PAUSE_SECONDS [PAUSED_RUNS [POLISHING]]]]\n",
            argv[0]);
        return 2;
    }
    murmurline::Bench bench;
    bench.application = argv[1];
    bench.pasteTarget = argv[2];
    bench.work = argv[3];
    if (argc > 4) bench.runs = std::max(3, std::stoi(argv[4]));
    if (argc > 5) bench.pauseSeconds = std::max(1, std::stoi(argv[5]));
    if (argc > 6) bench.pausedRuns = std::max(0, std::stoi(argv[6]));
    if (argc > 7) bench.withPolishing = std::strcmp(argv[7], "off") != 0;
    try {
        return bench.run();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "end_to_end_bench: %s\n", error.what());
        return 1;
    }
}
