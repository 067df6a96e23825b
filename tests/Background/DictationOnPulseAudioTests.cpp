// The dictation controller over the real services together, on real threads and the machine's
// clock: a PulseAudio virtual microphone that hears flite speech, the recorder with its capture
// queues on threads of their own, the model runner over a scripted engine that answers from the
// samples it is given, the real cleanup and post-processor (over the scripted language-model
// runtime), and the real text inserter writing into a fake pasteboard.
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "App/Core/AppPreferences.h"
#include "App/Core/UsageStatistics.h"
#include "Background/DictationController.h"
#include "Concurrency/SerialThread.h"
#include "Concurrency/CallAndWait.h"
#include "Concurrency/SteadyClock.h"
#include "Concurrency/Strand.h"
#include "Concurrency/ThreadPool.h"
#include "Platform/Linux/PulseAudioCaptureDevice.h"
#include "Platform/Linux/PulseAudioConnection.h"
#include "Platform/Linux/PulseAudioPermissions.h"
#include "Platform/Linux/SndfileAudioFiles.h"
#include "Platform/Linux/SoxrResampler.h"
#include "Support/BlockingWait.h"
#include "Support/EchoingResponder.h"
#include "Support/FakeKeyEventPoster.h"
#include "Support/FakePasteboard.h"
#include "Support/FakeTriggerKeyState.h"
#include "Support/FakeWorkspace.h"
#include "Support/InMemoryDefaultsStore.h"
#include "Support/PostProcessorHarness.h"
#include "Support/PulseAudioTestServer.h"
#include "Support/RecordingSystemLog.h"
#include "Support/ScriptedSpeechEngine.h"
#include "Support/TemporaryFolder.h"
#include "Base/Logger.h"
#include "Base/RandomIdSource.h"

namespace murmurline {
namespace {

using namespace std::chrono_literals;
using Phase = DictationController::Phase;

// What the scripted engine returns and what has to reach the pasteboard. The difference is the
// leading "Um, ", which is removed on the way; the remaining text keeps its lower-case "the".
constexpr const char* spokenText = "Um, the meeting moves to Thursday at noon.";
constexpr const char* heardText = "the meeting moves to Thursday at noon.";

// The test body runs on its own thread, so it touches the controller and the statistics only
// through callAndWait on `main`. Progress comes back in two ways: as lines in the recording log,
// and as the history of phases that the subscription collects.
class DictationOnPulseAudio : public ::testing::Test {
protected:
    // When no sound server can run, FAIL leaves SetUp at once and the test body is skipped, but
    // TearDown still runs; that is why it has to cope with a null controller and no previous log.
    void SetUp() override {
        if (!PulseAudioTestServer::ensureRunning()) FAIL() << PulseAudioTestServer::problem();
        previousLog_ = Logger::installDestination(log);
        const char* tmp = std::getenv("TMPDIR");
        savedTmpdir_ = tmp ? std::optional<std::string>(tmp) : std::nullopt;
        // Temporary files made from here on go to `recordings`, which is what lets the tests check
        // for leftovers by asking whether that folder is empty. The old value is kept because the
        // environment belongs to the whole process and outlives the test.
        setenv("TMPDIR", recordings.path().c_str(), 1);

        connection = std::make_shared<PulseAudioConnection>();
        devices = std::make_unique<PulseAudioCaptureDevice>(connection);
        permissions = std::make_unique<PulseAudioPermissions>(connection);
        // Speech is whatever carries energy; the recognizer hears the phrase in it.
        engine.setModelComplete(true);
        // The root mean square of the samples must exceed 0.01 and there must be more than 16000
        // of them, one second at 16 kHz. So 8000 loud samples give an empty text, and so does a
        // long stretch of silence. The check for no samples comes first and keeps the division
        // from running on zero.
        engine.transcriber = [](std::span<const float> samples) -> std::string {
            double energy = 0;
            for (float sample : samples) energy += double(sample) * sample;
            const bool speech = !samples.empty() && std::sqrt(energy / samples.size()) > 0.01;
            return speech && samples.size() > 16000 ? spokenText : "";
        };
        languageModel.setResponder(EchoingResponder{});
        std::filesystem::create_directories(modelCache.path());
        postProcessor = std::make_shared<TranscriptPostProcessor>(TranscriptPostProcessor::Services{
            languageModel,
            [](const std::filesystem::path& base) { return std::make_unique<OfflineModelHubClient>(base); },
            pool, pool, inferenceLane, clock, modelCache.path()});
        placeLanguageModel();
        preferences.setPostProcessingEnabled(true);
        workspace.ownProcess = 100;
        workspace.running = {100, 200};
        // The front application, 200, is not the test's own process, 100, so the text has another
        // application to go to.
        workspace.front = FrontmostApplication{200};

        // `main` is a strand over the pool: its jobs run one at a time, though not on one fixed
        // thread. Creating the controller and subscribing in one job leaves no gap in which
        // another job on the strand could change the phase unseen.
        callAndWait(main, [&] {
            controller = DictationController::create({
                preferences, runner, postProcessor, nullptr, statistics,
                CaptureSession::Environment{
                    devices.get(), &files, &resampler, &clock, &pool,
                    [](const std::string& label) { return std::make_unique<SerialThread>(label); },
                    &RandomIdSource::makeUUIDString},
                *permissions, pasteboard, workspace, keys, triggerKey, files, resampler, main, pool, pool,
                clock, ids});
            // Every reported phase is kept, not just the latest, so a phase that passes quickly is
            // still found by waitForPhase. The mutex is needed because the test thread searches
            // the list while this callback appends to it.
            watch = controller->phase.subscribe([this](const Phase& phase) {
                std::lock_guard guard(mutex);
                phases.push_back(phase);
                changed.notify_all();
            });
        });
    }
    void TearDown() override {
        if (controller) {
            // The controller is stopped and released on the strand it was created on, and the
            // subscription to its phase goes before the controller itself. The members that it
            // refers to are still alive at this point.
            callAndWait(main, [&] {
                controller->stop();
                watch.reset();
                controller.reset();
            });
        }
        if (previousLog_) Logger::installDestination(previousLog_);
        if (savedTmpdir_) setenv("TMPDIR", savedTmpdir_->c_str(), 1);
        else unsetenv("TMPDIR");
    }

    void placeLanguageModel() const {
        // The folder comes from the post-processor's own function, so the files lie where it
        // places this model. Each holds only `{}`, as the language-model runtime is scripted and
        // no real weights are needed.
        const auto folder = TranscriptPostProcessor::modelFolder(PostProcessingModel::qwen3_0_6b, modelCache.path());
        std::filesystem::create_directories(folder);
        for (const char* name : {"config.json", "tokenizer.json", "tokenizer_config.json", "model.safetensors"})
            std::ofstream(folder / name) << "{}";
    }

    // Searches the whole log on each try, so a line written by an earlier recording matches too.
    // It can't tell a second recording's first audio from that of the first.
    bool waitForLine(const std::string& part, std::chrono::milliseconds limit) {
        return eventually(
            [&] {
                for (const auto& line : log->lines())
                    if (line.message.find(part) != std::string::npos) return true;
                return false;
            },
            {.limit = limit, .pause = 20ms});
    }
    // True if the phase was reported at any time since SetUp, including before the call; false
    // once the limit has passed. A test that needs the same phase twice can't use it for the
    // second one.
    bool waitForPhase(const Phase::Kind kind, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] {
            return std::any_of(phases.begin(), phases.end(), [&](const Phase& p) { return p.kind == kind; });
        });
    }

    // In this order, so that the threads end before what their jobs use goes away.
    std::shared_ptr<RecordingSystemLog> log = std::make_shared<RecordingSystemLog>();
    std::shared_ptr<SystemLog> previousLog_;
    std::optional<std::string> savedTmpdir_;
    TemporaryFolder recordings;
    TemporaryFolder modelCache;
    TemporaryFolder speech;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Phase> phases;
    SteadyClock clock;
    SndfileAudioFiles files;
    SoxrResampler resampler;
    ScriptedSpeechEngine engine;
    ScriptedLanguageModelRuntime languageModel;
    InMemoryDefaultsStore defaults;
    AppPreferences preferences{defaults};
    UsageStatistics statistics{defaults};
    // Handed to the three desktop fakes below, so it must be constructed before them.
    TimedCallLog desktopCalls{clock};
    FakePasteboard pasteboard{desktopCalls};
    FakeWorkspace workspace{desktopCalls};
    FakeKeyEventPoster keys{desktopCalls};
    FakeTriggerKeyState triggerKey;
    RandomIdSource ids;
    std::shared_ptr<PulseAudioConnection> connection;
    std::unique_ptr<PulseAudioCaptureDevice> devices;
    std::unique_ptr<PulseAudioPermissions> permissions;
    // Members are destroyed from the bottom up. The engine, the clock and the fakes stand above
    // the pool and so outlive it, while the strands and the runner, which are built on the pool,
    // stand below it and go first.
    ThreadPool pool{6};
    Strand main{pool};
    Strand inferenceLane{pool};
    ModelRunner runner{engine, pool, pool, clock};
    std::shared_ptr<TranscriptPostProcessor> postProcessor;
    std::shared_ptr<DictationController> controller;
    Subscription watch;
};

// Recording has to be running before the phrase starts, or its beginning would be lost; hence the
// wait for the first audio. What is said matters only through its loudness and length, since the
// words come from the scripted transcriber.
TEST_F(DictationOnPulseAudio, ASpokenPhraseEndsAsPolishedTextOnThePasteboard) {
    VirtualMicrophone microphone("Dictation Microphone");
    preferences.setSelectedInputDeviceUID(microphone.sourceName());
    const auto phrase = SpokenPhrase::make(speech.path(), "The meeting moves to Thursday at noon.");

    callAndWait(main, [&] { controller->beginRecording(DictationController::RecordingMode::continuous); });
    ASSERT_TRUE(waitForLine("first audio after", 10s));
    microphone.play(phrase.file);
    callAndWait(main, [&] { controller->beginAcceptance(); });
    ASSERT_TRUE(waitForPhase(Phase::Kind::success, 30s)) << "phases seen: " << phases.size();

    callAndWait(main, [&] {
        EXPECT_EQ(pasteboard.contents, heardText);
        // Seven words are those of the cleaned text; counting the "Um" as well would give eight.
        EXPECT_EQ(statistics.totalWords.value(), 7);
        // Capture already runs when the phrase starts, so the recording can be longer than the
        // phrase but not shorter.
        EXPECT_GE(statistics.totalRecordingDuration.value(), phrase.duration);
    });
    EXPECT_FALSE(languageModel.calls().empty()) << "the live transcript was polished";
    EXPECT_TRUE(std::filesystem::is_empty(recordings.path())) << "the recording file is gone";
}

// The capture's audio thread feeds the live stream while the main thread discards one
// recording and accepts the next: the discarded one is never recognized, and the accepted one's
// live pass hears exactly the audio of its file, nothing of the first and nothing after its end.
TEST_F(DictationOnPulseAudio, TheLivePassHearsExactlyItsOwnRecording) {
    VirtualMicrophone microphone("Busy Microphone");
    preferences.setSelectedInputDeviceUID(microphone.sourceName());
    const auto phrase = SpokenPhrase::make(speech.path(), "The meeting moves to Thursday at noon.");

    callAndWait(main, [&] { controller->beginRecording(DictationController::RecordingMode::continuous); });
    ASSERT_TRUE(waitForLine("first audio after", 10s));
    // The phrase goes on playing while the test moves on, so audio is still arriving when the
    // recording is discarded 700 ms later and the next one begins.
    const auto playing = microphone.startPlaying(phrase.file);
    std::this_thread::sleep_for(700ms);
    callAndWait(main, [&] { controller->reject(); });
    callAndWait(main, [&] { controller->beginRecording(DictationController::RecordingMode::continuous); });
    std::this_thread::sleep_for(300ms);
    microphone.play(phrase.file);
    callAndWait(main, [&] { controller->beginAcceptance(); });
    ASSERT_TRUE(waitForPhase(Phase::Kind::success, 30s));

    double duration = 0;
    // This is a total over recordings, so it matches the accepted file's length only if the
    // discarded recording added nothing to it.
    callAndWait(main, [&] { duration = statistics.totalRecordingDuration.value(); });
    std::vector<std::string> recognitions;
    for (const auto& call : engine.calls())
        if (call.starts_with("recognize")) recognitions.push_back(call);
    ASSERT_FALSE(recognitions.empty());
    // The engine logs the number of samples it was given. A recording of 3.2 s must end with
    // "recognize 51200"; a single sample left over from the first recording, or one after the end,
    // would change the number.
    EXPECT_EQ(recognitions.back(), "recognize " + std::to_string(std::llround(duration * 16000)));
    // The number of passes is checked only for a recording under five seconds, where exactly one
    // is expected. For a longer one just the last pass is compared.
    if (duration < 5) {
        std::string calls;
        for (const auto& call : engine.calls()) calls += "\n  " + call;
        EXPECT_EQ(recognitions.size(), 1u) << "no pass over the discarded recording; recording of " << duration
                                           << " s, the engine's calls:" << calls;
    }
    EXPECT_TRUE(std::filesystem::is_empty(recordings.path()));
}

}  // namespace
}  // namespace murmurline
