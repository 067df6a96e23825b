#pragma once

#include "Background/DictationShortcutEvent.h"
#include "Background/ShortcutMonitor.h"
#include "Background/KeyEventFilter.h"
#include "Concurrency/Executor.h"
#include "Platform/KeyboardEventTap.h"
#include "Platform/TriggerKeyState.h"
#include "Base/Logger.h"

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace murmurline {

// Watches the keyboard on a thread of its own and hands each dictation shortcut event to the
// main loop, one job per event, in order. Main thread only.
//
// It is also the trigger key's hardware state for the controller's lost-release check.
class FnShortcutMonitor final : public ShortcutMonitor, public TriggerKeyState {
public:
    using TapFactory = std::function<std::unique_ptr<KeyboardEventTap>()>;

    // `taps` in order of preference; the first that opens is used.
    FnShortcutMonitor(Executor& mainLoop, const Logger& log, std::vector<TapFactory> taps);
    FnShortcutMonitor(const FnShortcutMonitor&) = delete;
    FnShortcutMonitor& operator=(const FnShortcutMonitor&) = delete;
    ~FnShortcutMonitor() override;

    // Replaces any running watch. When no tap can run, logs why at error level and stays
    // inactive: the trigger key then does nothing, which `isActive` tells.
    void start(Handler handler) override;
    // Returns once the tap's thread has ended; no event of this watch reaches the handler after.
    void stop() override;
    // Forgets a press whose release was lost, so that the next key-down reports a press.
    void resetFnKeyState() override;
    void setEscapeCaptureEnabled(bool enabled) override;
    bool escapeCaptureEnabled() const { return escapeCaptureEnabled_; }

    bool isActive() const { return worker_ != nullptr; }
    bool isTriggerKeyDown() const override;

private:
    // What the main loop's jobs check before calling the handler: a job of an old watch finds
    // its generation outdated. Touched on the main thread only.
    struct Delivery {
        Handler handler;
        std::uint64_t generation = 0;
    };

    struct Worker {
        Worker(std::unique_ptr<KeyboardEventTap> tap, int triggerKeyCode)
            : tap(std::move(tap)), filter(triggerKeyCode) {}

        std::unique_ptr<KeyboardEventTap> tap;
        std::mutex filterMutex;
        KeyEventFilter filter;  // guarded by filterMutex
        std::thread thread;
    };

    std::unique_ptr<KeyboardEventTap> openFirstTap();
    void stopWorker();

    Executor& mainLoop_;
    const Logger& log_;
    std::vector<TapFactory> taps_;
    std::shared_ptr<Delivery> delivery_ = std::make_shared<Delivery>();
    std::unique_ptr<Worker> worker_;
    bool escapeCaptureEnabled_ = false;
};

}  // namespace murmurline
