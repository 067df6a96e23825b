// A dictation from the trigger key to text in another process, with the whole application
// on a real desktop: the X server, the window manager, the tray and PulseAudio's virtual
// microphone that flite speaks into. The trigger key (Right Control) is typed through XTest,
// so the X11 key backend hears it.
//
//   DictationX11EndToEnd APPLICATION PASTE_TARGET PICTURES [--pocketsphinx]
//
// With --pocketsphinx the application recognizes with pocketsphinx, and the spoken words
// must arrive; without it, it runs its own engines on small random models. Either way the
// text that arrives must be exactly what the pipeline made of what the engine recognized.
#include <gtest/gtest.h>

// X11's macros, which the desktop's header brings, break GoogleTest's headers: those first.
#include "EndToEnd/EndToEndDesktop.h"
#include "EndToEnd/PocketsphinxSpeechEngine.h"
#include "EndToEnd/SpokenWords.h"
#include "Platform/Linux/HunspellSpellChecker.h"
#include "Transcription/SpellingDictionary.h"
#include "Transcription/TranscriptCleaner.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace murmurline {
namespace {
using namespace endtoend;

constexpr const char* sentence = "please call me back tomorrow morning";

struct Configuration {
    std::string application;
    std::string pasteTarget;
    fs::path pictures;
    bool pocketsphinx = false;
    std::string runName() const { return pocketsphinx ? "pocketsphinx" : "our-engines"; }
};
Configuration configuration;

// The transcript cleanup as the application runs it: over hunspell, in the locale the
// application is started with (LANG=C.UTF-8), asked on this thread, which is the only one.
std::string cleanedAsTheApplicationDoes(const std::string& text) {
    static SpellingDictionary dictionary(
        std::make_shared<HunspellSpellChecker>(HunspellSpellChecker::systemDictionaryFolders(), "C.UTF-8"),
        [](const std::function<void()>& job) { job(); });
    return TranscriptCleaner::clean(text, dictionary);
}

class DictationEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (!desktop.isOpen()) GTEST_SKIP() << "no X server: DISPLAY is unset (scripts/test starts one)";
        if (!desktop.hasWindowManager()) GTEST_SKIP() << "no window manager on DISPLAY (scripts/test starts openbox)";
        if (std::getenv("PULSE_SERVER") == nullptr || !PulseAudioTestServer::ensureRunning())
            GTEST_SKIP() << "no audio server: PULSE_SERVER is unset or silent (scripts/test starts one); "
                         << PulseAudioTestServer::problem();
        ASSERT_TRUE(desktop.hasXTest()) << "the X server lacks the XTest extension";
        if (configuration.pocketsphinx && !PocketsphinxSpeechEngine::isSystemModelInstalled())
            GTEST_SKIP() << "pocketsphinx-en-us is not installed (scripts/install-deps installs it)";

        microphone = std::make_unique<VirtualMicrophone>("End-to-end microphone");
        const auto spoken = speak(folder.path() / "rms.wav", "rms", sentence);
        ASSERT_TRUE(spoken.has_value()) << "flite failed";
        speech = *spoken;
        prepareHome();
        if (HasFatalFailure()) return;

        target = std::make_unique<PasteTarget>(configuration.pasteTarget);
        ASSERT_TRUE(waitUntil([&] { return target->readyPid().has_value(); }, 15s))
            << "the paste target never reported ready";
        targetPid = *target->readyPid();
        ASSERT_TRUE(waitUntil([&] { return desktop.ownerOf(desktop.activeWindow()) == targetPid; }, 10s))
            << "the paste target's window never became active; the active window belongs to pid "
            << desktop.ownerOf(desktop.activeWindow()).value_or(0);
        targetWindow = desktop.activeWindow();

        std::vector<std::string> arguments{configuration.application, "--recognitions", recognitions.string()};
        if (configuration.pocketsphinx) arguments.push_back("--pocketsphinx");
        const auto problem =
            startApplication(desktop, arguments, home->environment(), folder.path() / "application.log", targetWindow,
                             application);
        ASSERT_FALSE(problem.has_value()) << *problem;
    }

    void TearDown() override {
        if (!desktop.isOpen()) return;
        desktop.key(XK_Control_R, false);
        if (application.program && application.program->isRunning() && !application.program->stop())
            std::fprintf(stderr, "note: the application did not end by itself on SIGTERM\n");
        if (HasFailure() && application.program)
            std::fprintf(stderr, "--- application log ---\n%s\n", application.log().c_str());
    }

    // A private home with the setup completed, the virtual microphone chosen and the models
    // present, so the application starts straight into its tray. Our engines' run polishes.
    void prepareHome() {
        home.emplace(folder.path());
        // What a crash of an earlier run left behind, and a file beside it that only looks alike.
        std::ofstream(home->temporary / leftoverRecording) << "left by a crash";
        std::ofstream(home->temporary / lookalike) << "someone's";
        recognitions = folder.path() / "recognitions";
        home->writePreferences(microphone->sourceName(), !configuration.pocketsphinx);
        ASSERT_NO_THROW({
            if (configuration.pocketsphinx) {
                PocketsphinxSpeechEngine().download(std::nullopt, false, SpeechRecognitionEngine::ModelVersion::v3,
                                                    SpeechRecognitionEngine::EncoderPrecision::int8, {});
            } else {
                installParakeetModel(ParakeetSpeechEngine::defaultDataFolder(), {}, 1);
            }
            // The setup counts as complete only with the language model on disk, polishing or not.
            installQwen3Model({});
        });
    }

    bool waitForOverlay(bool shown, Steady::duration limit = 10s) {
        return application.waitForOverlay(desktop, shown, limit);
    }

    static constexpr const char* leftoverRecording = "murmurline-0F0E8A7C-1B2D-4E3F-9A8B-7C6D5E4F3A2B.caf";
    static constexpr const char* lookalike = "murmurline-0F0E8A7C-1B2D-4E3F-9A8B-7C6D5E4F3A2B.caf.keep";

    std::vector<fs::path> recordingsLeft() const {
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(home->temporary))
            if (entry.path().extension() == ".caf") files.push_back(entry.path());
        return files;
    }

    void picture(const std::string& moment) {
        fs::create_directories(configuration.pictures);
        const fs::path file = configuration.pictures / (configuration.runName() + "-" + moment + ".png");
        EXPECT_TRUE(desktop.screenshot(file)) << "no screenshot written to " << file;
    }

    // One held dictation of the sentence: returns the milliseconds from the key's release to
    // the text in the field, or nothing when the text never arrived. What it added to the
    // field is left in `arrivedText`, and the text the engine returned for this recording in
    // `recognizedText`.
    std::optional<double> dictateHeld(const std::string& moments) {
        const std::size_t recognitionsBefore = readRecognitions(recognitions).size();
        const auto dictation = endtoend::dictateHeld(
            desktop, application, *target, targetWindow, *microphone, speech, [&](const std::string& moment) {
                if (!moments.empty()) picture(moments + moment);
            });
        for (const auto& problem : dictation.problems) ADD_FAILURE() << problem;
        if (!dictation.milliseconds) return std::nullopt;
        if (!moments.empty()) picture(moments + "after-paste");
        arrivedText = dictation.arrived;
        // The live pipeline's final pass, or, when it had nothing, the whole recording's
        // recognition after it: the last recognition is the one whose text was pasted.
        const auto recorded = readRecognitions(recognitions);
        EXPECT_GT(recorded.size(), recognitionsBefore) << "the engine recorded no recognition for this dictation";
        recognizedText = recorded.size() > recognitionsBefore ? recorded.back().text : std::string();
        return dictation.milliseconds;
    }

    // The text in the field is the pipeline's for the recording: the engine's transcript
    // through the cleanup, and through polishing when it is on. Pocketsphinx runs without
    // polishing; the tiny random language model's answers fail the polishing's acceptance
    // rules, so there too the cleaned transcript is what must arrive, to the character.
    void expectPipelineTextArrived() {
        const std::string expected = cleanedAsTheApplicationDoes(recognizedText);
        ASSERT_FALSE(expected.empty()) << "the engine heard nothing in the sentence: \"" << recognizedText << '"';
        EXPECT_EQ(arrivedText, expected) << "the engine recognized \"" << recognizedText << '"';
        if (configuration.pocketsphinx) {
            EXPECT_GE(testing::wordsHeardInOrder(sentence, arrivedText), 5)
                << "the field received \"" << arrivedText << '"';
        }
    }

    Desktop desktop;
    TemporaryFolder folder;
    std::unique_ptr<VirtualMicrophone> microphone;
    fs::path speech;
    std::optional<ApplicationHome> home;
    fs::path recognitions;
    std::unique_ptr<PasteTarget> target;
    pid_t targetPid = 0;
    Window targetWindow = 0;
    RunningApplication application;
    std::string arrivedText;
    std::string recognizedText;
};

TEST_F(DictationEndToEnd, HeldKeyDictatesIntoAnotherProcess) {
    EXPECT_FALSE(fs::exists(home->temporary / leftoverRecording)) << "the crash's recording was kept at the start";
    EXPECT_TRUE(fs::exists(home->temporary / lookalike));
    const auto latency = dictateHeld("held-");
    ASSERT_TRUE(latency.has_value());
    expectPipelineTextArrived();
    EXPECT_TRUE(waitUntil([&] { return recordingsLeft().empty(); }, 5s)) << "a recording file was left: "
                                                                        << recordingsLeft().front();
    std::printf("[ FIGURE   ] %s: %.0f ms from the key's release to the text in the other process's field; "
                "%d of 6 words arrived: \"%s\"\n",
                configuration.runName().c_str(), *latency, testing::wordsHeardInOrder(sentence, arrivedText),
                arrivedText.c_str());
}

// A double tap records hands-free until the next press; Escape throws the recording away.
TEST_F(DictationEndToEnd, EscapeDiscardsAHandsFreeRecording) {
    desktop.tap(XK_Control_R);
    std::this_thread::sleep_for(150ms);
    desktop.tap(XK_Control_R);
    ASSERT_TRUE(waitForOverlay(true)) << "the overlay never appeared after a double tap; windows:"
                                      << desktop.describeWindowsOf(application.program->pid());
    // Well past the quick tap's acceptance: a hands-free recording keeps going.
    microphone->play(speech);
    ASSERT_TRUE(application.overlayShown(desktop)) << "the hands-free recording ended by itself";
    EXPECT_EQ(desktop.activeWindow(), targetWindow) << "the overlay took the focus";
    // While it is made, the recording is in the user's runtime folder and theirs alone.
    const auto recording = recordingsLeft();
    ASSERT_EQ(recording.size(), 1u);
    EXPECT_EQ(fs::status(recording.front()).permissions(), fs::perms(0600)) << recording.front();
    picture("hands-free");
    desktop.tap(XK_Escape);
    EXPECT_TRUE(waitForOverlay(false)) << "the overlay stayed after Escape; windows:"
                                       << desktop.describeWindowsOf(application.program->pid());
    // Nothing may arrive: give a paste the time it takes when one is made.
    std::this_thread::sleep_for(5s);
    EXPECT_EQ(target->changes(), 0) << "the field received: " << target->report();
    const auto left = recordingsLeft();
    EXPECT_TRUE(left.empty()) << "a recording file was left: " << left.front();
    EXPECT_EQ(desktop.activeWindow(), targetWindow);
}

// Right Control is the trigger key and other applications' Control key too: Right Ctrl+A
// in the field selects all, whether it comes before or after the overlay showed the hold,
// and the recording the press began leaves nothing behind.
TEST_F(DictationEndToEnd, RightControlChordsReachTheFocusedApplication) {
    const struct {
        const char* name;
        std::chrono::milliseconds heldBeforeTheKey;
    } cases[] = {{"before the reveal", 40ms}, {"after the reveal", 600ms}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char letter : std::string("abc")) desktop.tap(XStringToKeysym(std::string(1, letter).c_str()));
        ASSERT_TRUE(waitUntil([&] { return target->contents().ends_with("abc"); }, 5s)) << target->report();
        const std::size_t logBefore = application.log().size();

        desktop.key(XK_Control_R, true);
        std::this_thread::sleep_for(c.heldBeforeTheKey);
        if (c.heldBeforeTheKey > 500ms) {
            EXPECT_TRUE(waitForOverlay(true)) << "the held key showed no overlay";
            picture("chord-held");
        }
        desktop.tap(XK_a);
        desktop.key(XK_Control_R, false);
        // All selected: the next letter replaces everything in the field.
        desktop.tap(XK_x);
        EXPECT_TRUE(waitUntil([&] { return target->contents() == "x"; }, 5s))
            << "Right Ctrl+A did not select all; the field holds \"" << target->contents() << '"';
        EXPECT_TRUE(waitForOverlay(false)) << "the overlay stayed after the chord";
        EXPECT_TRUE(waitUntil(
            [&] {
                return application.log().find("the trigger key was part of a shortcut", logBefore) != std::string::npos;
            },
            5s))
            << "the journal since the press:\n" << application.log().substr(logBefore);
        // Nothing may be pasted: give a paste the time it takes when one is made.
        std::this_thread::sleep_for(3s);
        EXPECT_EQ(target->contents(), "x") << target->report();
        EXPECT_EQ(application.log().find("accepted; stopping microphone", logBefore), std::string::npos)
            << "the chord's recording was accepted";
        const auto left = recordingsLeft();
        EXPECT_TRUE(left.empty()) << "a recording file was left: " << left.front();
        desktop.tap(XK_BackSpace);
        ASSERT_TRUE(waitUntil([&] { return target->contents().empty(); }, 5s)) << target->report();
    }
    // The key held alone still dictates.
    const auto latency = dictateHeld("");
    ASSERT_TRUE(latency.has_value());
    expectPipelineTextArrived();
}

// With the chosen microphone gone, a dictation fails visibly and pastes nothing; the next
// press, with the microphone back, dictates as before.
TEST_F(DictationEndToEnd, ADictationWithoutTheMicrophoneFailsAndTheNextOneRecovers) {
    microphone->removeSource();
    const std::size_t logBefore = application.log().size();
    desktop.key(XK_Control_R, true);
    std::this_thread::sleep_for(2500ms);
    picture("microphone-removed");
    desktop.key(XK_Control_R, false);
    // A chosen microphone that is gone gives way to the default one, which hears silence here.
    // Pocketsphinx hears no speech in it, so the dictation ends with that failure and pastes
    // nothing; a small random speech model hears words in any sound, silence too, so on our
    // engines only the end of that dictation is checked.
    const std::string ending = configuration.pocketsphinx ? "Dictation ended without speech" : "finished";
    EXPECT_TRUE(waitUntil([&] { return application.log().find(ending, logBefore) != std::string::npos; }, 30s))
        << "the dictation without its microphone never ended with \"" << ending << "\"; the log since the press:\n"
        << application.log().substr(logBefore);
    picture("microphone-removed-failure");
    EXPECT_TRUE(waitForOverlay(false, 30s)) << "the overlay stayed after the failure";
    if (configuration.pocketsphinx) {
        EXPECT_EQ(target->changes(), 0) << "the field received: " << target->report();
    }
    // The next press comes once the dictation has wound down, as a user's would.
    std::this_thread::sleep_for(2s);

    // The same microphone is plugged in again.
    const std::string module = PulseAudioTestServer::pactl(
        {"load-module", "module-remap-source", "master=" + microphone->sinkName() + ".monitor",
         "source_name=" + microphone->sourceName(), "source_properties=device.description=End-to-end"});
    struct Unplug {
        std::string module;
        ~Unplug() { Subprocess::run({"pactl", "unload-module", module}); }
    } unplug{module};
    const auto latency = dictateHeld("");
    ASSERT_TRUE(latency.has_value());
    expectPipelineTextArrived();
}

}  // namespace
}  // namespace murmurline

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s APPLICATION PASTE_TARGET PICTURES [--pocketsphinx]\n", argv[0]);
        return 2;
    }
    murmurline::configuration.application = argv[1];
    murmurline::configuration.pasteTarget = argv[2];
    murmurline::configuration.pictures = argv[3];
    murmurline::configuration.pocketsphinx = argc > 4 && std::strcmp(argv[4], "--pocketsphinx") == 0;
    return RUN_ALL_TESTS();
}
