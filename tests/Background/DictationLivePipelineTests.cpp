// How the controller takes its live pipeline down: the stream ends first (which wakes the
// recognizer waiting for audio), and the polisher's cancellation is posted to the main loop
// last, to run when that loop next runs, never inside the call that cancelled.
#include "Audio/RecorderFixture.h"

#include "App/Core/AppPreferences.h"
#include "App/Core/UsageStatistics.h"
#include "Background/DictationController.h"
#include "Models/MurmurlineError.h"
#include "Support/FakeKeyEventPoster.h"
#include "Support/FakePasteboard.h"
#include "Support/FakeTriggerKeyState.h"
#include "Support/FakeWorkspace.h"
#include "Support/InMemoryDefaultsStore.h"
#include "Support/ScriptedSpeechEngine.h"
#include "Support/ScriptedTranscriptPolishing.h"
#include "Support/SequentialIdSource.h"
#include "Support/TimedCallLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace murmurline {
namespace {

using namespace std::chrono_literals;
using Phase = DictationController::Phase;
using Mode = DictationController::RecordingMode;

// A manual loop that writes its name into one shared sequence at every post, so that the
// order in which work reaches different loops can be read back.
class LabelledLoop final : public Executor {
public:
    LabelledLoop(std::string label, std::vector<std::string>& sequence) : label_(std::move(label)), sequence_(sequence) {}
    void post(Job job) override {
        sequence_.push_back(label_);
        loop.post(std::move(job));
    }
    bool runsInCurrentThread() const override { return loop.runsInCurrentThread(); }

    ManualExecutor loop;

private:
    std::string label_;
    std::vector<std::string>& sequence_;
};

// The controller with its main loop, the speech runner's loop and the live polisher's loop
// apart, each labelled; the rest as in the controller's other tests.
class PipelineRig : public RecorderFixture {
public:
    PipelineRig() {
        engine.setModelComplete(true);
        workspace.ownProcess = 100;
        workspace.running = {100, 200};
        workspace.front = FrontmostApplication{200};
        preferences.setPostProcessingEnabled(true);
        phaseWatch = controller->phase.subscribe([this](const Phase&) { atPhaseChange.push_back(sequence); });
    }
    ~PipelineRig() override {
        controller->stop();
        settle();
    }

    void settle() {
        for (;;) {
            runtime.runUntilIdle();
            const std::size_t ran = main.loop.runUntilIdle() + runnerLoop.loop.runUntilIdle() +
                                    polisherLoop.loop.runUntilIdle() + engineThread.runUntilIdle() +
                                    polishingThread.runUntilIdle() + loadThread.runUntilIdle();
            if (ran == 0 && runtime.mainLoop.pendingCount() == 0) return;
        }
    }
    void advance(Duration duration) {
        runtime.advanceSettling(duration, [this] { settle(); });
    }
    void push(std::uint32_t frames) {
        ASSERT_NE(devices.running(), nullptr);
        devices.running()->push(frames, 0.25f);
        settle();
    }
    std::size_t count(const std::vector<std::string>& events, const std::string& label) const {
        return std::size_t(std::count(events.begin(), events.end(), label));
    }
    std::size_t recognitions() const { return std::size_t(engine.callCount("recognize")); }

    std::vector<std::string> sequence;
    // The sequence as it stood at each phase change.
    std::vector<std::vector<std::string>> atPhaseChange;
    LabelledLoop main{"main", sequence};
    LabelledLoop runnerLoop{"runner", sequence};
    LabelledLoop polisherLoop{"polisher", sequence};
    ManualExecutor engineThread;
    ManualExecutor loadThread;
    ManualExecutor polishingThread;
    ScriptedSpeechEngine engine;
    ModelRunner runner{engine, runnerLoop, engineThread, runtime.clock};
    std::shared_ptr<ScriptedTranscriptPolishing> polishing =
        std::make_shared<ScriptedTranscriptPolishing>(polishingThread);
    InMemoryDefaultsStore defaults;
    AppPreferences preferences{defaults};
    UsageStatistics statistics{defaults};
    TimedCallLog desktopCalls{runtime.clock};
    FakePasteboard pasteboard{desktopCalls};
    FakeWorkspace workspace{desktopCalls};
    FakeKeyEventPoster keys{desktopCalls};
    FakeTriggerKeyState triggerKey;
    SequentialIdSource ids;
    std::shared_ptr<DictationController> controller = DictationController::create({
        preferences, runner, polishing, nullptr, statistics, environment(), permissions, pasteboard,
        workspace, keys, triggerKey, files, resampler, main, loadThread, polisherLoop, runtime.clock, ids});
    Subscription phaseWatch;

    struct Rig;
};

struct PipelineRig::Rig final : PipelineRig {
    void TestBody() override {}
};

// Every place that cancels the live pipeline, each run on a recording whose recognizer waits
// for audio: the end of the stream wakes the recognizer (a post to the runner's loop) before
// the polisher's cancellation is posted to the main loop, and nothing reaches the polisher's
// loop until the main loop runs that post. The pipeline never recognizes afterwards.
TEST(DictationLivePipeline, CancellingEndsTheStreamThenPostsThePolishersCancellation) {
    const struct {
        const char* name;
        std::uint32_t frames;
        std::function<void(PipelineRig&)> cancel;
        Phase::Kind after;
    } cases[] = {
        {"reject", 8000, [](PipelineRig& r) { r.controller->reject(); }, Phase::Kind::idle},
        {"stop", 8000, [](PipelineRig& r) { r.controller->stop(); }, Phase::Kind::idle},
        // A microphone that never delivers is given up 20 s after the start.
        {"capture failure", 0, [](PipelineRig& r) { r.advance(20s); }, Phase::Kind::failure},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PipelineRig::Rig r;
        r.controller->beginRecording(Mode::continuous);
        r.settle();
        if (c.frames > 0) r.push(c.frames);
        ASSERT_EQ(r.controller->phase->kind, Phase::Kind::recording);
        ASSERT_EQ(r.recognitions(), 0u) << "below the first checkpoint: the recognizer waits for audio";
        const std::size_t phaseChanges = r.atPhaseChange.size();
        const std::size_t before = r.sequence.size();

        c.cancel(r);

        ASSERT_GT(r.atPhaseChange.size(), phaseChanges);
        EXPECT_EQ(r.controller->phase->kind, c.after);
        // What was posted from before the cancelling call up to the phase it then showed.
        const auto& snapshot = r.atPhaseChange[phaseChanges];
        const std::vector<std::string> posted(snapshot.begin() + std::ptrdiff_t(before), snapshot.end());
        const auto woken = std::find(posted.rbegin(), posted.rend(), "runner");
        ASSERT_NE(woken, posted.rend()) << "the stream's end wakes the waiting recognizer";
        EXPECT_NE(std::find(posted.rbegin(), woken, "main"), woken)
            << "the polisher's cancellation is posted after the stream ended";
        EXPECT_EQ(r.count(posted, "polisher"), 0u) << "nothing reaches the polisher inside the call";

        // The main loop alone: its post carries the cancellation to the polisher's loop.
        r.main.loop.runUntilIdle();
        EXPECT_EQ(r.count({r.sequence.begin() + std::ptrdiff_t(before), r.sequence.end()}, "polisher"), 1u);
        r.settle();
        EXPECT_EQ(r.recognitions(), 0u) << "the cancelled pipeline makes no final pass";
        EXPECT_TRUE(r.polishing->calls().empty());
    }
}

// A start that fails cancels the pipeline it has just made: the job has not run yet, so its
// first step and then the polisher's cancellation are posted to the main loop, in that order,
// and the job ends without recognizing anything when it does run.
TEST(DictationLivePipeline, AFailedStartCancelsTheNewPipelineBeforeItRuns) {
    PipelineRig::Rig r;
    r.permissions.microphone = Permissions::AuthorizationStatus::denied;
    r.controller->beginRecording(Mode::continuous);
    ASSERT_EQ(r.controller->phase->kind, Phase::Kind::failure);
    ASSERT_EQ(r.atPhaseChange.size(), 1u);
    EXPECT_EQ(r.atPhaseChange[0], (std::vector<std::string>{"main", "main"}))
        << "the pipeline job's first step, then the polisher's cancellation";
    EXPECT_EQ(r.count(r.sequence, "polisher"), 0u);
    r.main.loop.runOne();  // the job: it finds its stream ended and its job cancelled
    r.main.loop.runOne();  // the cancellation, on its way to the polisher's loop
    EXPECT_EQ(r.count(r.sequence, "polisher"), 1u);
    r.settle();
    EXPECT_EQ(r.recognitions(), 0u);
}

// Against the cancellations above: an acceptance only finishes the stream, and the recognizer
// makes its final pass over everything heard.
TEST(DictationLivePipeline, AcceptingOnlyEndsTheStreamAndTheFinalPassHearsEverything) {
    PipelineRig::Rig r;
    r.engine.transcriber = [](std::span<const float> samples) {
        return "Heard " + std::to_string(samples.size()) + " samples.";
    };
    r.polishing->setAnswer([](const ScriptedTranscriptPolishing::Call& call) { return call.text; });
    r.controller->beginRecording(Mode::continuous);
    r.settle();
    r.push(8000);
    spawn(r.main, r.controller->accept());
    r.advance(1s);
    EXPECT_EQ(r.engine.calls().back(), "recognize 8000");
    EXPECT_EQ(r.pasteboard.contents, "Heard 8000 samples.");
}

}  // namespace
}  // namespace murmurline
