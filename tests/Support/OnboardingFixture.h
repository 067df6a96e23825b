#pragma once

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Concurrency/ManualExecutor.h"
#include "Onboarding/OnboardingViewModel.h"
#include "Support/FakeAudioDeviceList.h"
#include "Support/FakeInputLevelTap.h"
#include "Support/InMemoryDefaultsStore.h"
#include "Support/PostProcessorHarness.h"
#include "Support/ScriptedSpeechEngine.h"
#include "Transcription/ParakeetEngine.h"

namespace murmurline {

// A real setup-flow model over scripted services, all on manual executors: the test sets
// what is on disk, what the permissions answer and what the microphone hears, then walks the
// model with its own operations.
struct OnboardingFixture {
    using Status = Permissions::AuthorizationStatus;

    class AnsweringPermissions final : public Permissions {
    public:
        Status status = Status::authorized;
        std::function<void(bool)> pending;
        int queries = 0;
        Status microphoneAuthorizationStatus() override {
            ++queries;
            return status;
        }
        void requestMicrophoneAccess(std::function<void(bool)> completion) override {
            pending = std::move(completion);
        }
    };

    class SettableInputAccess final : public InputAccess {
    public:
        bool granted = false;
        int prompts = 0;
        std::string key = "Right Ctrl";
        std::string commands = "sudo udevadm control --reload && sudo udevadm trigger\n";
        bool isGranted() const override { return granted; }
        void requestGrant() override { ++prompts; }
        std::string triggerKeyLabel() const override { return key; }
        std::string grantCommands() const override { return granted ? std::string() : commands; }
    };

    class RecordingDesktopSettings final : public DesktopSettings {
    public:
        bool canOpen = true;
        std::vector<Place> opened;
        bool open(Place place) override {
            opened.push_back(place);
            return canOpen;
        }
    };

    OnboardingFixture() {
        devices.list = {FakeAudioDeviceList::input(1, "built-in", "Built-in")};
        devices.defaultID = 1;
        h.runtime.setAfterRepositoryDownload([this] { h.placeModelOnDisk(); });
    }

    std::shared_ptr<OnboardingViewModel> make() {
        return OnboardingViewModel::create(
            {preferences, runner, *h.processor, readiness, permissions, levelTap, devices, h.loop,
             h.clock, [this] { return ParakeetEngine::isModelDownloaded(engine); },
             [this] { return TranscriptPostProcessor::isModelDownloaded(qwen, h.cacheRoot); },
             [this] {
                 ++speechRemovals;
                 engine.setModelComplete(false);
                 return std::string("The damaged speech files were removed.");
             },
             [this] {
                 ++languageRemovals;
                 std::filesystem::remove_all(h.modelFolder());
                 return std::string("The damaged cleanup files were removed.");
             }},
            [this] { ++completions; });
    }

    void settle() {
        while (h.loop.runUntilIdle() + h.loads.runUntilIdle() + engineThread.runUntilIdle() +
                   background.runUntilIdle() >
               0) {
        }
    }

    void bothOnDisk() {
        engine.setModelComplete(true);
        h.placeModelOnDisk();
    }

    // Walks the model to `target` with whatever is granted and on disk; stops where the
    // model refuses to go on.
    void walkTo(OnboardingViewModel& model, OnboardingViewModel::Step target) {
        for (int guard = 0; guard < 8 && model.step.value() != target; ++guard) {
            model.next();
            settle();
        }
    }

    // One buffer of a constant sample on the microphone test's tap.
    void hear(float sample) {
        AudioPCMBuffer buffer({AudioFormat::CommonFormat::pcmFloat32, 48000, 1, false}, 1024);
        std::fill_n(buffer.floatChannelData(0).begin(), 1024, sample);
        buffer.setFrameLength(1024);
        levelTap.deliver(buffer);
        settle();
    }

    static constexpr auto qwen = PostProcessingModel::qwen3_0_6b;
    // Declared before the loop and clock: a polling pass asleep when the clock goes away
    // still holds its model, whose teardown stops the level monitor on these.
    AnsweringPermissions permissionsSource;
    SettableInputAccess input;
    RecordingDesktopSettings settings;
    SystemPermissions permissions{permissionsSource, input, settings};
    FakeInputLevelTap levelTap;
    FakeAudioDeviceList devices;
    InMemoryDefaultsStore store;
    AppPreferences preferences{store};
    PostProcessorHarness h;
    ManualExecutor engineThread;
    ManualExecutor background;
    ScriptedSpeechEngine engine;
    ModelRunner runner{engine, h.loop, engineThread, h.clock};
    std::shared_ptr<PostProcessingReadiness> readiness =
        PostProcessingReadiness::create(*h.processor, qwen, h.loop, background);
    int completions = 0;
    int speechRemovals = 0;
    int languageRemovals = 0;
};

}  // namespace murmurline
