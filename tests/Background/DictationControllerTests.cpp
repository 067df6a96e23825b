/*
 * Drives the dictation controller from recording to inserted text, with the fixture running its
 * loops and clock by hand. record() starts a recording and feeds it audio, accept() spawns the
 * acceptance, and settle() or advance() lets it run on through the recorder's stop, the live
 * result or the batch pass over the file, polishing and insertion. Outcomes are read from the
 * pasteboard, the published phases, the log lines, the recognizer's calls and the deleted files.
 * Many tests leave one loop unrun to hold an acceptance at a chosen point, so the order in which
 * loops run matters. Tables take a fresh ControllerRig per row, since phases, logs and answers
 * accumulate.
 */
#include "Background/ControllerFixture.h"

#include "Models/MurmurlineError.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <stdexcept>
#include <utility>

#include "Support/OffSequenceCalls.h"
#include "Support/TemporaryFolder.h"
#include "Support/UnwritableFolder.h"

namespace murmurline {
namespace {

using namespace std::chrono_literals;

using ControllerTest = ControllerFixture;

// Taken from the error itself, so the log comparisons follow its wording.
std::string tooShortMessage() { return MurmurlineError::recordingTooShort().errorDescription(); }

// Live text wins even if the microphone did not stop in time. Without live text the file is
// recognized, but only if the recording is complete; otherwise the user is told that the
// microphone did not stop.
TEST_F(ControllerTest, PrefersTheLiveResultAndFallsBackToTheBatchPath) {
    enum class Live { text, emptyRawTranscript, throws };
    const struct {
        const char* name;
        Live live;
        bool complete;
        const char* inserted;  // none: the failure below is shown
        const char* failure;
    } cases[] = {
        {"live text, complete", Live::text, true, "Live words.", nullptr},
        {"live text, incomplete", Live::text, false, "Live words.", nullptr},
        {"empty live, complete", Live::emptyRawTranscript, true, "Batch words.", nullptr},
        {"empty live, incomplete", Live::emptyRawTranscript, false, nullptr,
         DictationController::microphoneDidNotStopMessage.data()},
        {"live throws, complete", Live::throws, true, "Batch words.", nullptr},
        {"live throws, incomplete", Live::throws, false, nullptr,
         DictationController::microphoneDidNotStopMessage.data()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerRig f;
        if (c.live == Live::throws) {
            // Hits the first recognition, which is the live one. The answers below therefore hold
            // the batch text alone, while the other rows list the live answer first.
            f.engine.failNext(ScriptedSpeechEngine::Operation::recognize,
                              std::make_exception_ptr(std::runtime_error("engine broke")));
            f.answerInTurn({"Batch words."});
        } else {
            f.answerInTurn({c.live == Live::text ? "Live words." : "", "Batch words."});
        }
        f.record(8000);
        if (c.complete) {
            f.accept();
            f.advance(1s);
        } else {
            // Does the accepting itself, from inside the hanging device start, so this branch has
            // no accept() of its own.
            f.acceptWhileTheCaptureHangs();
        }

        const std::string recording = id(2);
        // Built up in the order the controller writes its lines and compared as a whole, so an
        // extra, missing or misplaced line fails the row.
        std::vector<std::string> expected{"Recording " + recording + " starting in continuous mode",
                                          "Recording " + recording + " accepted; stopping microphone"};
        if (!c.complete)
            expected.push_back("Recording " + recording +
                               ": microphone did not stop in time; using live audio only");
        if (c.live == Live::throws)
            expected.push_back("Live pipeline failed for " + recording + ": engine broke; using batch path");
        if (c.inserted) {
            expected.push_back("Recording " + recording + " finished: 0.500000 s, Pasted");
            EXPECT_TRUE(f.showed(Phase::success(TextInsertionResult::pasted)));
            EXPECT_EQ(f.pasteboard.contents, c.inserted);
            // Both possible texts have two words, and 8000 frames at 16 kHz last 0.5 s.
            EXPECT_EQ(f.statistics.totalWords.value(), 2);
            EXPECT_DOUBLE_EQ(f.statistics.totalRecordingDuration.value(), 0.5);
        } else {
            expected.push_back(std::string("Dictation failed: ") + c.failure);
            EXPECT_TRUE(f.showed(Phase::failure(c.failure)));
            // A failed dictation must leave the user's clipboard as it was.
            EXPECT_EQ(f.pasteboard.contents, "what was there before");
            EXPECT_EQ(f.statistics.totalWords.value(), 0);
        }
        EXPECT_EQ(f.acceptanceLines(), expected);
        // The batch path recognizes the file only without a usable live result.
        const bool batch = c.complete && c.live != Live::text;
        // A live pass that throws still counts as one call, so the incomplete rows stay at one and
        // the rows that go on to the file reach two.
        EXPECT_EQ(f.recognitions().size(), batch ? 2u : 1u);
        EXPECT_TRUE(f.deleted(f.file)) << f.file;
    }
}

// Two limits apply, and both let their exact value through: the recording's duration, 1600 frames
// at 16 kHz being 0.1 s, and the number of samples loaded from the file. A recording of 1600
// frames whose file yields 1599 samples is still too short.
TEST_F(ControllerTest, ShortRecordingsEndSilentlyAtTheDurationAndSampleThresholds) {
    const struct {
        std::uint32_t frames;
        std::optional<std::size_t> loadedSamples;  // the file as the loader finds it
        bool recognizes;
    } cases[] = {
        {1440, std::nullopt, false},  // 0.09 s
        {1600, std::nullopt, true},   // 0.1 s exactly
        {1600, 1599, false},
        {1600, 1600, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.frames << " frames, " << c.loadedSamples.value_or(0) << " loaded");
        ControllerRig f;
        f.answerInTurn({"", "Batch words."});  // no live result: the file decides
        f.record(c.frames);
        f.accept();
        // Runs everything but the file load, so the file's samples can be cut below before the
        // loader reads them.
        f.settle(false);
        if (c.loadedSamples) f.files.file(f.file)->channels[0].resize(*c.loadedSamples);
        f.advance(1s);

        EXPECT_TRUE(f.deleted(f.file));
        if (c.recognizes) {
            // The last recognition is the batch pass, and its sample count shows that it worked on
            // the shortened file rather than on the frames recorded.
            EXPECT_EQ(f.recognitions().back(), "recognize " + std::to_string(c.loadedSamples.value_or(c.frames)));
            EXPECT_EQ(f.pasteboard.contents, "Batch words.");
            EXPECT_TRUE(f.showed(Phase::success(TextInsertionResult::pasted)));
        } else {
            EXPECT_EQ(f.controller->phase.value(), Phase::idle());
            EXPECT_EQ(f.phases.back(), Phase::idle());
            // Processing goes straight to idle, so no failure phase is shown in between.
            EXPECT_EQ(f.phases[f.phases.size() - 2], Phase::processing(Mode::continuous));
            EXPECT_TRUE(f.loggedDictation("Dictation ended without speech: " + tooShortMessage()));
            EXPECT_FALSE(f.loggedDictation("Dictation failed: " + tooShortMessage()));
            EXPECT_EQ(f.recognitions().size(), 1u) << "only the live pass";
        }
    }
}

// Where the acceptance waits when `stop()` comes.
enum class Await {
    recorderStop,
    pipelineValue,
    // This wait and the next two need an empty live result, since live text would skip the file.
    batchLoad,
    batchRecognition,
    batchPolishing,
    // This wait and the next need live text, which takes the acceptance past the batch path.
    livePolishing,
    insertion
};

// An acceptance can be suspended at any of these waits when stop() comes. Stopping must take
// effect at once, and whatever resumes later must not show a phase, count words or log a failure.
// Each wait is tried alone and with a new recording begun before the old acceptance can go on.
TEST_F(ControllerTest, StopDuringAnAcceptanceLeavesNoResultAndNoFile) {
    const struct {
        const char* name;
        Await await;
    } cases[] = {
        {"recorder stop", Await::recorderStop},
        {"pipeline value", Await::pipelineValue},
        {"batch load", Await::batchLoad},
        {"batch recognition", Await::batchRecognition},
        {"batch polishing", Await::batchPolishing},
        {"live polishing", Await::livePolishing},
        {"insertion", Await::insertion},
    };
    for (const auto& c : cases) {
        for (const bool nextRecordingFirst : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.name << (nextRecordingFirst ? ", then a new recording" : ""));
            ControllerRig f;
            const bool live = c.await == Await::livePolishing || c.await == Await::insertion;
            // The first recording's live pass, then its batch pass; the next recording by its length.
            f.engine.transcriber = [live, calls = 0](std::span<const float> samples) mutable -> std::string {
                // Lengths other than 8000 belong to the next recording, so its text names its own
                // audio and cannot be mistaken for the first one's.
                if (samples.size() != 8000) return "Heard " + std::to_string(samples.size()) + " samples.";
                // The first call for 8000 samples is the live pass. An empty answer there sends
                // the acceptance on to the file, whose recognition is the second call.
                return ++calls == 1 ? (live ? "Live words." : "") : "Batch words.";
            };
            // Off for the other waits, which would otherwise stop at the polishing service before
            // reaching their own point.
            f.preferences.setPostProcessingEnabled(c.await == Await::batchPolishing ||
                                                   c.await == Await::livePolishing);
            f.record(8000);
            // Copied because record() below points f.file at the next recording's file.
            const auto file = f.file;
            f.accept();
            switch (c.await) {
            // The main loop alone: the acceptance has asked the recorder to stop, but the
            // capture's own loop has not run to answer.
            case Await::recorderStop: f.runtime.mainLoop.runUntilIdle(); break;
            // The capture runs too and the recorder stops, but the engine does not, so the live
            // result stays outstanding.
            case Await::pipelineValue: f.runtime.runUntilIdle(); break;
            // The engine delivers its empty live result, and the acceptance then waits for the
            // load that is held back.
            case Await::batchLoad: f.settle(false); break;
            case Await::batchRecognition:
                f.settle(false);
                // Completes the load; the runtime then carries the samples back and asks for a
                // recognition, which the engine is not run to answer.
                f.loadThread.runUntilIdle();
                f.runtime.runUntilIdle();
                break;
            case Await::batchPolishing:
            case Await::livePolishing:
                // Returns the text unchanged; the answer is not delivered before stop(), because
                // the polishing thread is left out of the loop below.
                f.polishing->setAnswer([](const ScriptedTranscriptPolishing::Call& call) { return call.text; });
                for (;;) {  // everything but the polishing service
                    f.runtime.runUntilIdle();
                    if (f.engineThread.runUntilIdle() + f.loadThread.runUntilIdle() == 0 &&
                        f.runtime.mainLoop.pendingCount() == 0)
                        break;
                }
                // Proves that the acceptance got as far as asking for polishing, so the row tests
                // the wait it names.
                ASSERT_FALSE(f.polishing->calls().empty());
                break;
            case Await::insertion:
                // Every loop runs but the clock stands still, so the text is on the pasteboard
                // while the insertion still waits for time to pass.
                f.settle();
                ASSERT_EQ(f.pasteboard.contents, "Live words.");
                break;
            }
            // Holds at each of the waits, so stop() interrupts an acceptance and not a finished
            // dictation.
            ASSERT_EQ(f.controller->phase.value(), Phase::processing(Mode::continuous));

            f.controller->stop();
            // No loop has run since stop(), so both the idle phase and the deletion have to happen
            // inside the call.
            EXPECT_EQ(f.controller->phase.value(), Phase::idle());
            EXPECT_TRUE(f.deleted(file)) << "at once, though the acceptance may never resume";
            // Begins the new recording before it runs the loops, so an old acceptance that resumes
            // here finds another recording in progress.
            if (nextRecordingFirst) f.record(0);
            const auto phasesBefore = f.phases;
            // Longer than the 2.5 s a failure stays on screen, so a late reset to idle would show
            // up as an extra phase too.
            f.advance(3s);

            EXPECT_EQ(f.phases, phasesBefore) << "the stale acceptance touches no phase";
            EXPECT_EQ(f.statistics.totalWords.value(), 0);
            EXPECT_TRUE(f.deleted(file));
            for (const auto& line : f.dictationLines()) {
                EXPECT_FALSE(line.starts_with("Dictation failed")) << line;
                EXPECT_EQ(line.find("finished:"), std::string::npos) << line;
                EXPECT_FALSE(line.starts_with("Live pipeline failed")) << line << ": nothing failed";
            }
            if (c.await == Await::pipelineValue) {
                EXPECT_TRUE(
                    f.loggedDictation("Recording " + id(2) + " stopped while its live transcript was made"));
            }
            if (nextRecordingFirst) {
                // The old acceptance has had its chance to resume by now and must not have ended
                // the new recording.
                ASSERT_EQ(f.controller->phase.value(), Phase::recording(Mode::continuous));
                f.push(3200);
                f.accept();
                f.advance(1s);
                EXPECT_EQ(f.pasteboard.contents, "Heard 3200 samples.");
                EXPECT_TRUE(f.showed(Phase::success(TextInsertionResult::pasted)));
            }
        }
    }
}

// The user's stop while the live pass is still at a checkpoint: the pipeline ends cancelled,
// which is no failure of it and leads to no batch pass.
TEST_F(ControllerTest, AStopDuringTheLivePassIsLoggedAsAStop) {
    engine.transcriber = [](std::span<const float> samples) {
        return "Heard " + std::to_string(samples.size()) + " samples.";
    };
    record(0);
    // Pushed straight into the device, because the fixture's push() settles after each second and
    // would let the engine answer the checkpoint.
    for (int second = 0; second < 6; ++second) devices.running()->push(16000, 0.25f);
    runtime.runUntilIdle();  // the checkpoint at 5 s waits for the engine
    accept();
    runtime.runUntilIdle();  // the acceptance waits for the live result
    ASSERT_EQ(controller->phase.value(), Phase::processing(Mode::continuous));
    controller->stop();
    // Now the engine runs as well, so the checkpoint finishes after the stop and its result has
    // nowhere to go.
    advance(3s);

    EXPECT_TRUE(loggedDictation("Recording " + id(2) + " stopped while its live transcript was made"));
    for (const auto& line : dictationLines()) EXPECT_FALSE(line.starts_with("Live pipeline failed")) << line;
    // 80000 samples are the first 5 s at 16 kHz. A final live pass or a batch pass would have
    // added a call with 96000.
    EXPECT_EQ(recognitions(), std::vector<std::string>{"recognize 80000"}) << "the checkpoint alone";
    EXPECT_TRUE(deleted(file));
}

// A stale acceptance works on its own recording's pipeline only: the next recording's live
// stream hears all of its audio, and its live result is what gets inserted.
TEST_F(ControllerTest, AStaleAcceptanceLeavesTheNextRecordingsPipelineAlone) {
    engine.transcriber = [](std::span<const float> samples) {
        return "Heard " + std::to_string(samples.size()) + " samples.";
    };
    record(8000);
    const auto first = file;
    accept();
    // Runs the main loop only, so the recorder's stop is still unanswered when stop() comes.
    runtime.mainLoop.runUntilIdle();  // waiting for the recorder to stop
    controller->stop();
    record(0);
    settle();  // the first recording's stop completes and its acceptance resumes, stale
    // Six seconds, to pass the checkpoint at 5 s. Had the old acceptance finished or cancelled
    // this pipeline, the calls below would differ.
    for (int second = 0; second < 6; ++second) push(16000);  // the live pass recognizes at 5 s
    accept();
    advance(1s);

    // The first recording's 8000 samples do not appear, since stopping it cancelled its pipeline
    // before a recognition.
    EXPECT_EQ(recognitions(), (std::vector<std::string>{"recognize 80000", "recognize 96000"}))
        << "the live checkpoint and final pass, no batch pass";
    EXPECT_EQ(pasteboard.contents, "Heard 96000 samples.");
    EXPECT_TRUE(showed(Phase::success(TextInsertionResult::pasted)));
    EXPECT_TRUE(deleted(first));
    EXPECT_TRUE(deleted(file));
}

TEST_F(ControllerTest, StopDuringARecordingCancelsItAndDeletesItsFileAtOnce) {
    answerInTurn({"Live words."});
    record(8000);
    controller->stop();
    EXPECT_EQ(controller->phase.value(), Phase::idle());
    EXPECT_TRUE(deleted(file));
    // Lets the cancelled capture and pipeline wind down, so that the checks below also catch a
    // late recognition or a file written again.
    settle();
    EXPECT_TRUE(recognitions().empty()) << "the pipeline was cancelled";
    EXPECT_FALSE(std::filesystem::exists(file));
}

// The filler word is removed whether or not polishing is on, and that cleaned text is what remains
// when the polisher throws. The failure stays hidden from the user, who still sees a successful
// paste.
TEST_F(ControllerTest, BatchPathPolishesOnlyWhenPolishingIsOnAndKeepsTheCleanedTextWhenItFails) {
    const struct {
        bool enabled;
        bool polishingFails;
        const char* inserted;
    } cases[] = {
        {false, false, "so we meet at noon."},
        {true, false, "SO WE MEET AT NOON."},
        {true, true, "so we meet at noon."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.enabled << c.polishingFails);
        ControllerRig f;
        f.preferences.setPostProcessingEnabled(c.enabled);
        // The empty first answer is the live result and forces the batch pass, whose text the rows
        // compare.
        f.answerInTurn({"", "Um, so we meet at noon."});
        f.polishing->setAnswer([fails = c.polishingFails](const ScriptedTranscriptPolishing::Call& call) {
            if (fails) throw std::runtime_error("model gone");
            std::string upper = call.text;
            // toupper is undefined for negative values, which a plain char may hold, hence the
            // cast.
            for (auto& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
            return upper;
        });
        f.record(8000);
        f.accept();
        f.advance(1s);
        EXPECT_EQ(f.pasteboard.contents, c.inserted);
        // One call even when it throws, so polishing is not tried again, and the empty live text
        // is not sent to it either.
        EXPECT_EQ(f.polishing->calls().size(), c.enabled ? 1u : 0u);
        EXPECT_TRUE(f.showed(Phase::success(TextInsertionResult::pasted)));
    }
}

// The choice is made when the recording starts. Turning polishing on before the acceptance changes
// nothing for it, while the filler word is still removed.
TEST_F(ControllerTest, TheLivePolisherKeepsThePreferenceOfTheRecordingStart) {
    preferences.setPostProcessingEnabled(false);
    answerInTurn({"Um, we meet at noon."});
    polishing->setAnswer([](const ScriptedTranscriptPolishing::Call&) { return std::string("Polished."); });
    record(8000);
    preferences.setPostProcessingEnabled(true);
    accept();
    advance(1s);
    EXPECT_TRUE(polishing->calls().empty());
    EXPECT_EQ(pasteboard.contents, "we meet at noon.");
}

// The application itself is no target. With it in front at the acceptance, the text goes to the
// editor that was in front at the start; with no target at either time, the text is left on the
// clipboard and the result says so.
TEST_F(ControllerTest, TextGoesToTheFrontmostApplicationAtAcceptanceElseTheOneAtTheStart) {
    const struct {
        std::optional<FrontmostApplication> atStart;
        std::optional<FrontmostApplication> atAcceptance;
        TextInsertionResult result;
    } cases[] = {
        {FrontmostApplication{editor}, FrontmostApplication{ownProcess}, TextInsertionResult::pasted},
        {FrontmostApplication{ownProcess}, FrontmostApplication{editor}, TextInsertionResult::pasted},
        {FrontmostApplication{ownProcess}, std::nullopt, TextInsertionResult::copiedToClipboard},
    };
    for (const auto& c : cases) {
        ControllerRig f;
        f.answerInTurn({"Live words."});
        f.workspace.front = c.atStart;
        f.record(8000);
        // Changed between the recording and the acceptance, so each row shows which of the two
        // moments decided.
        f.workspace.front = c.atAcceptance;
        f.accept();
        f.advance(1s);
        EXPECT_TRUE(f.showed(Phase::success(c.result)));
        EXPECT_EQ(f.pasteboard.contents, "Live words.");
    }
}

TEST_F(ControllerTest, AFocusedWindowOfUnknownOwnerIsTheTarget) {
    // A Wayland desktop names no owner of the focused window; it is the one dictated into.
    answerInTurn({"Live words."});
    workspace.front = FrontmostApplication{std::nullopt};
    // Added to the running processes, as the fixture does for the editor, so that it can be pasted
    // into like a known application.
    workspace.running.insert(focusedWindowOfUnknownOwner);
    record(8000);
    accept();
    advance(1s);
    EXPECT_TRUE(showed(Phase::success(TextInsertionResult::pasted)));
    EXPECT_EQ(pasteboard.contents, "Live words.");
}

TEST_F(ControllerTest, ACaptureFailureShowsItsMessageOnlyWhileRecording) {
    // A microphone that never delivers is rebuilt four times, and given up 20 s after the start.
    answerInTurn({"Live words."});
    // No frames are pushed at all, which is what makes the capture give up.
    record(0);
    advance(20s);
    const std::string message(CaptureSession::stoppedDeliveringMessage);
    EXPECT_EQ(controller->phase.value(), Phase::failure(message));
    EXPECT_TRUE(loggedDictation("Recording " + id(2) + " failed: " + message));
    EXPECT_TRUE(loggedDictation("Dictation failed: " + message));
    // The failure is shown for 2.5 s; stopping one millisecond short and then adding it pins down
    // the moment it is cleared.
    advance(2499ms);
    EXPECT_EQ(controller->phase.value(), Phase::failure(message));
    advance(1ms);
    EXPECT_EQ(controller->phase.value(), Phase::idle());
    EXPECT_TRUE(recognitions().empty()) << "the live pipeline was cancelled";
    EXPECT_FALSE(std::filesystem::exists(file)) << "the failed capture deletes its file";
}

// A start that fails does so within the key press itself: the phase is already a failure before a
// loop runs, and recording is not published first.
TEST_F(ControllerTest, AFailedStartShowsItsMessageWithNoPipelineAndNoMetering) {
    permissions.microphone = Permissions::AuthorizationStatus::denied;
    const std::string message = MurmurlineError::microphonePermissionDenied().errorDescription();
    controller->handleFnPress(runtime.clock.now());
    EXPECT_EQ(controller->phase.value(), Phase::failure(message));
    EXPECT_EQ(phases, std::vector<Phase>{Phase::failure(message)});
    // The key still comes up after the failed press. This must not be taken for a tap or for the
    // end of a recording.
    controller->handleFnRelease(runtime.clock.now() + 100ms);
    advance(2499ms);
    EXPECT_EQ(controller->phase.value(), Phase::failure(message)) << "no reveal, tap or meter acts";
    advance(1ms);
    EXPECT_EQ(phases, (std::vector<Phase>{Phase::failure(message), Phase::idle()}));
    EXPECT_TRUE(levels.empty());
    EXPECT_TRUE(recognitions().empty()) << "the pipeline was cancelled";
}

// Each failure schedules its own return to idle after 2.5 s, and an outdated one must not cut
// short what came later, be it a newer failure or a recording.
TEST_F(ControllerTest, OnlyTheLatestResetCountsAndAClearedFailureGetsNone) {
    permissions.microphone = Permissions::AuthorizationStatus::denied;
    controller->beginRecording(Mode::continuous);  // failure until +2.5 s
    advance(1s);
    controller->clearFailureIfNeeded();
    controller->beginRecording(Mode::continuous);  // failure until +3.5 s
    // Now at +3 s: the first reset, due at +2.5 s, has passed, and the second failure is still
    // showing.
    advance(2s);
    EXPECT_EQ(controller->phase->kind, Phase::Kind::failure) << "the first reset was superseded";
    advance(500ms);
    EXPECT_EQ(controller->phase.value(), Phase::idle());

    controller->beginRecording(Mode::continuous);
    permissions.microphone = Permissions::AuthorizationStatus::authorized;
    controller->handleFnPress(runtime.clock.now());  // clears the failure, starts recording
    // Goes past the 2.5 s reset of the failure that the key press cleared; had it survived, it
    // would have ended this recording.
    advance(3s);
    EXPECT_EQ(controller->phase.value(), Phase::recording(Mode::pushToTalk));
}

TEST_F(ControllerTest, RejectAndAcceptDoNothingOutsideRecording) {
    controller->reject();
    // Outside a recording the acceptance has nothing to wait for, so its task must finish rather
    // than stay suspended.
    auto acceptance = accept();
    advance(1s);
    EXPECT_TRUE(acceptance.isDone());
    EXPECT_TRUE(phases.empty());
    answerInTurn({"Live words."});
    record(8000);
    // Unlike an acceptance, this goes to idle at once, cancels the live pass and deletes the file
    // without a message to the user.
    controller->reject();
    EXPECT_EQ(controller->phase.value(), Phase::idle());
    settle();
    EXPECT_TRUE(recognitions().empty());
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(loggedDictation("Recording " + id(2) + " discarded"));
}

// Lists the files that the recorder itself recognizes by name, so other files in the folder do not
// count. It needs no path from the fixture, which has none when a recording made no file.
std::vector<std::filesystem::path> recordingFilesIn(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (MicrophoneRecorder::isRecordingFileName(entry.path().filename().string()))
            found.push_back(entry.path());
    return found;
}

// A microphone whose open hangs: the audio server took the connection and never answers.
TEST_F(ControllerTest, AMicrophoneOpenThatHangsLeavesNoFileAndSaysWhatHappened) {
    const struct {
        const char* name;
        bool acceptDuringTheOpen;
        std::string_view failure;
    } cases[] = {
        {"released while the open hangs", true, DictationController::microphoneDidNotStopMessage},
        {"held while the open hangs", false, CaptureSession::startTimedOutMessage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerRig f;
        f.answerInTurn({"Live words."});
        // Runs inside the device's open call. Moving the clock here is how time passes for the
        // controller while the open has not returned.
        f.devices.script().duringOpen = [&] {
            if (c.acceptDuringTheOpen) {
                f.accept();
                // The acceptance gives up waiting for the recorder while the open still hangs, so
                // the user sees that the microphone did not stop.
                f.advance(MicrophoneRecorder::stopTimeout);
            }
            // In the held row nobody accepts, so the open's own time limit is what ends the
            // recording.
            f.advance(CaptureSession::openTimeout + 1s);
        };
        f.record(0);
        // Long enough for the failure to be shown and cleared again, hence the idle phase at the
        // end.
        f.advance(5s);

        const std::string failure(c.failure);
        EXPECT_TRUE(f.showed(Phase::failure(failure)));
        EXPECT_TRUE(f.loggedDictation("Dictation failed: " + failure));
        // No audio was heard, but the cause is the microphone, so it must not pass for a recording
        // that was too short.
        EXPECT_FALSE(f.loggedDictation("Dictation ended without speech: " + tooShortMessage()));
        EXPECT_TRUE(recordingFilesIn(f.folder.path()).empty()) << "the open that returned late made no file";
        EXPECT_EQ(f.controller->phase.value(), Phase::idle());
    }
}

// A temporary folder that cannot hold the recording does not matter while the user's runtime
// folder can, and never shows the user a file system's own text.
TEST_F(ControllerTest, RecordingsGoToTheRuntimeFolderWhateverTheTemporaryFolderIs) {
    TemporaryFolder places;
    UnwritableFolder readOnly(places.path() / "read-only");
    { std::ofstream(places.path() / "a-file"); }
    // Three ways a temporary folder can fail: it does not exist, it refuses new files, or its path
    // names an ordinary file.
    const struct {
        const char* name;
        std::filesystem::path temporary;
    } cases[] = {
        {"missing", places.path() / "missing"},
        {"read-only", readOnly.path()},
        {"a file", places.path() / "a-file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Permission bits do not hold back a privileged user such as root, and the row would then
        // prove nothing.
        if (c.temporary == readOnly.path() && !readOnly.isUnwritable()) continue;
        ControllerRig f;
        // Set before record(), since the file is made when a recording starts.
        setenv("TMPDIR", c.temporary.c_str(), 1);
        f.answerInTurn({"Live words."});
        f.record(8000);
        EXPECT_EQ(f.controller->phase.value(), Phase::recording(Mode::continuous));
        ASSERT_EQ(recordingFilesIn(f.folder.path()).size(), 1u) << "in the runtime folder";
        // Readable and writable by the owner alone, because the file holds the user's voice.
        EXPECT_EQ(std::filesystem::status(f.file).permissions(), std::filesystem::perms(0600));
        f.accept();
        f.advance(1s);
        EXPECT_EQ(f.pasteboard.contents, "Live words.");
        // This phrase opens the text of the standard library's filesystem exceptions, so finding
        // it would mean that such a text was passed on unedited.
        for (const auto& line : f.dictationLines())
            EXPECT_EQ(line.find("filesystem error"), std::string::npos) << line;
    }
}

TEST_F(ControllerTest, ItsOperationsAreCheckedToRunOnTheMainThread) {
    // Without the checks a call from another thread would go unnoticed and the counts below could
    // not rise.
    if (!OffSequenceCalls::checked) GTEST_SKIP() << "this build compiles the checks out";
    OffSequenceCalls offThread;
    // In the idle phase each of these does nothing but its check.
    const std::pair<const char*, std::function<void()>> calls[] = {
        {"reject", [this] { controller->reject(); }},
        {"clearFailureIfNeeded", [this] { controller->clearFailureIfNeeded(); }},
        {"handleFnChord", [this] { controller->handleFnChord(); }},
        {"handleFnRelease", [this] { controller->handleFnRelease(runtime.clock.now()); }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        // Each call is made twice, first here and then on another thread. The first must add no
        // report and the second exactly one, which rules out a check that always fires as well as
        // one that is missing.
        const std::size_t before = offThread.places().size();
        call();
        EXPECT_EQ(offThread.places().size(), before) << "on the main thread";
        OffSequenceCalls::onAnotherThread(call);
        ASSERT_EQ(offThread.places().size(), before + 1);
        // The reported place must lie in the controller's own source, so a check further down in
        // something it calls does not count.
        EXPECT_NE(offThread.places().back().find("DictationController.cpp:"), std::string::npos);
    }
    EXPECT_EQ(controller->phase->kind, Phase::Kind::idle);
}

}  // namespace
}  // namespace murmurline
