#pragma once

#include "App/Core/AppPreferences.h"
#include "App/Core/UsageStatistics.h"
#include "Audio/RecorderFixture.h"
#include "Background/DictationController.h"
#include "Support/FakeKeyEventPoster.h"
#include "Support/FakePasteboard.h"
#include "Support/FakeTriggerKeyState.h"
#include "Support/FakeWorkspace.h"
#include "Support/InMemoryDefaultsStore.h"
#include "Support/ScriptedSpeechEngine.h"
#include "Support/ScriptedTranscriptPolishing.h"
#include "Support/SequentialIdSource.h"
#include "Support/TimedCallLog.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace murmurline {

// The controller on the manual loops and clock, over a scripted microphone, speech engine and
// polishing service, with the real text inserter writing into a fake pasteboard; the file
// remover keeps every deletion.
class ControllerFixture : public RecorderFixture {
public:
    using Phase = DictationController::Phase;
    using Mode = DictationController::RecordingMode;

    static constexpr ProcessId ownProcess = 100;
    static constexpr ProcessId editor = 200;

    ControllerFixture() {
        engine.setModelComplete(true);
        workspace.ownProcess = ownProcess;
        workspace.running = {ownProcess, editor};
        workspace.front = FrontmostApplication{editor};
        phaseWatch = controller->phase.subscribe([this](const Phase& phase) { phases.push_back(phase); });
        levelWatch = controller->audioLevel.subscribe([this](double level) { levels.push_back(level); });
    }
    ~ControllerFixture() override {
        controller->stop();
        settle();
    }

    // Runs every loop (the capture's, the main loop, the engine, the load and the polishing
    // service) until none has work; the loads only when `withLoads`.
    void settle(bool withLoads = true) {
        for (;;) {
            runtime.runUntilIdle();
            std::size_t ran = engineThread.runUntilIdle() + polishingThread.runUntilIdle();
            if (withLoads) ran += loadThread.runUntilIdle();
            if (ran == 0 && runtime.mainLoop.pendingCount() == 0) return;
        }
    }
    // Lets `duration` pass in steps of the alarms on the way, settling at each.
    void advance(Duration duration) {
        runtime.advanceSettling(duration, [this] { settle(); });
    }

    // A recording that has heard `frames` frames of `value`; its file is `file` from here on.
    void record(std::uint32_t frames, float value = 0.25f, Mode mode = Mode::continuous) {
        controller->beginRecording(mode);
        settle();
        noteNewFile();
        if (frames > 0) push(frames, value);
    }
    // The recording file the capture made since the last call.
    void noteNewFile() {
        for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
            const auto path = entry.path();
            if (path.extension() != ".caf" ||
                std::find(seenFiles.begin(), seenFiles.end(), path) != seenFiles.end())
                continue;
            seenFiles.push_back(path);
            file = path;
        }
    }
    void push(std::uint32_t frames, float value = 0.25f) {
        ASSERT_NE(devices.running(), nullptr);
        devices.running()->push(frames, value);
        settle();
    }
    JoinHandle<void> accept() { return spawn(runtime.mainLoop, controller->accept()); }

    bool deleted(const std::filesystem::path& path) const {
        return std::find(removed.begin(), removed.end(), path) != removed.end() && !std::filesystem::exists(path);
    }
    std::vector<std::string> recognitions() const {
        std::vector<std::string> found;
        for (const auto& call : engine.calls())
            if (call.starts_with("recognize")) found.push_back(call);
        return found;
    }
    // The lines the controller wrote, in order.
    std::vector<std::string> dictationLines() const {
        std::vector<std::string> lines;
        for (const auto& line : log->lines())
            if (line.category == "dictation") lines.push_back(line.message);
        return lines;
    }
    bool loggedDictation(const std::string& message) const {
        const auto lines = dictationLines();
        return std::find(lines.begin(), lines.end(), message) != lines.end();
    }

    static std::string id(int n) { return SequentialIdSource::nth(n); }

    ManualExecutor engineThread;
    ManualExecutor loadThread;
    ManualExecutor polishingThread;
    ScriptedSpeechEngine engine;
    ModelRunner runner{engine, runtime.mainLoop, engineThread, runtime.clock};
    std::shared_ptr<ScriptedTranscriptPolishing> polishing = std::make_shared<ScriptedTranscriptPolishing>(
        polishingThread);
    InMemoryDefaultsStore defaults;
    AppPreferences preferences{defaults};
    UsageStatistics statistics{defaults};
    TimedCallLog desktopCalls{runtime.clock};
    FakePasteboard pasteboard{desktopCalls};
    FakeWorkspace workspace{desktopCalls};
    FakeKeyEventPoster keys{desktopCalls};
    FakeTriggerKeyState triggerKey;
    SequentialIdSource ids;
    std::vector<std::filesystem::path> removed;
    std::shared_ptr<DictationController> controller = DictationController::create(
        {preferences, runner, polishing, nullptr, statistics, environment(), permissions, pasteboard, workspace,
         keys, triggerKey, files, resampler, runtime.mainLoop, loadThread, runtime.mainLoop, runtime.clock, ids,
         [this](const std::filesystem::path& file) {
             removed.push_back(file);
             DictationController::removeFileIgnoringErrors(file);
         }});
    std::filesystem::path file;
    std::vector<std::filesystem::path> seenFiles;
    // Every phase and level the controller published.
    std::vector<Phase> phases;
    std::vector<double> levels;
    Subscription phaseWatch;
    Subscription levelWatch;

    // The recognizer's answers in turn, then empty text.
    void answerInTurn(std::vector<std::string> answers) {
        engine.transcriber = [answers = std::move(answers), next = std::size_t(0)](std::span<const float>) mutable {
            return next < answers.size() ? answers[next++] : std::string();
        };
    }
    // Accepts while the capture's control queue hangs in a device start, so that the stop
    // times out with an incomplete recording; the acceptance runs to its end meanwhile.
    void acceptWhileTheCaptureHangs() {
        devices.script().duringStart = [this] {
            devices.script().duringStart = nullptr;
            accept();
            advance(MicrophoneRecorder::stopTimeout);
            advance(std::chrono::seconds(1));
        };
        devices.running()->raiseRuntimeError("overload");
        settle();
    }
    // The controller's own lines, without the recorder's and the text inserter's reports.
    std::vector<std::string> acceptanceLines() const {
        std::vector<std::string> lines;
        for (const auto& line : dictationLines())
            if (line.find("running at") == std::string::npos &&
                line.find("first audio after") == std::string::npos &&
                line.find("capture rebuilt") == std::string::npos && !line.ends_with(" to paste"))
                lines.push_back(line);
        return lines;
    }
    bool showed(const Phase& phase) const { return std::find(phases.begin(), phases.end(), phase) != phases.end(); }
};

// One more controller inside a test, for a table whose rows each need a fresh one.
struct ControllerRig final : ControllerFixture {
    void TestBody() override {}
};

}  // namespace murmurline
