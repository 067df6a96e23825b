/*
 * Runs a keyboard tap on a worker thread, puts each of its key events through the filter, and
 * posts the resulting shortcut events to the main loop, where the handler is called. Both threads
 * use the filter, so it is touched under its mutex once the thread runs. The handler and
 * generation sit in a shared block that posted jobs keep alive, even past this object's end.
 * Starting ends the old watch first, and stopping joins the thread before the worker is freed.
 */
#include "Background/FnShortcutMonitor.h"

#include <string>

namespace murmurline {

FnShortcutMonitor::FnShortcutMonitor(Executor& mainLoop, const Logger& log, std::vector<TapFactory> taps)
    : mainLoop_(mainLoop), log_(log), taps_(std::move(taps)) {}

FnShortcutMonitor::~FnShortcutMonitor() { stop(); }

std::unique_ptr<KeyboardEventTap> FnShortcutMonitor::openFirstTap() {
    std::string reasons;
    for (const auto& factory : taps_) {
        auto tap = factory();
        // A null tap adds no reason, so if every factory returns null the final message falls back
        // to "None is available."
        if (!tap) continue;
        std::string whyNot;
        if (tap->open(whyNot)) {
            if (!tap->canConsume())
                log_.error("The " + tap->name() +
                           " keyboard watch cannot keep the trigger key from other applications.");
            log_.notice("Watching the keyboard through " + tap->name() + ", trigger key code " +
                        std::to_string(tap->triggerKeyCode()) + ".");
            return tap;
        }
        reasons += (reasons.empty() ? "" : " ") + tap->name() + ": " + whyNot;
    }
    log_.error("The dictation key cannot work: no keyboard watch could start. " +
               (reasons.empty() ? std::string("None is available.") : reasons));
    return nullptr;
}

void FnShortcutMonitor::start(Handler handler) {
    stopWorker();
    auto tap = openFirstTap();
    if (!tap) return;
    const int triggerKeyCode = tap->triggerKeyCode();
    worker_ = std::make_unique<Worker>(std::move(tap), triggerKeyCode);
    delivery_->handler = std::move(handler);
    // The setting survives a restart because start() calls stopWorker() and not stop(), which
    // would clear it. No lock is needed yet: the thread does not exist.
    worker_->filter.setEscapeCaptureEnabled(escapeCaptureEnabled_);
    worker_->tap->setEscapeCaptureEnabled(escapeCaptureEnabled_);

    Worker* worker = worker_.get();
    const std::uint64_t generation = delivery_->generation;
    worker->thread = std::thread([worker, generation, delivery = delivery_, &mainLoop = mainLoop_, &log = log_] {
        worker->tap->run([&](const KeyboardEventTap::KeyEvent& event) {
            KeyEventFilter::Outcome outcome;
            const int triggerKeyCode = worker->tap->triggerKeyCode();
            bool triggerChanged = false;
            {
                std::lock_guard lock(worker->filterMutex);
                // The tap can change its trigger key while running. The filter must learn of it
                // before it judges this event, or the new key's first press would be treated as an
                // ordinary key.
                if (worker->filter.triggerKeyCode() != triggerKeyCode) {
                    worker->filter.setTriggerKeyCode(triggerKeyCode);
                    triggerChanged = true;
                }
                outcome = worker->filter.process(event);
            }
            if (triggerChanged)
                log.notice("The trigger key is now key code " + std::to_string(triggerKeyCode) +
                           ": a keyboard sent it.");
            if (outcome.reenableTap) worker->tap->reenable();
            if (outcome.event) {
                mainLoop.post([delivery, generation, shortcut = *outcome.event] {
                    if (delivery->generation == generation && delivery->handler)
                        delivery->handler(shortcut);
                });
            }
            return outcome.verdict;
        });
    });
}

void FnShortcutMonitor::stop() {
    setEscapeCaptureEnabled(false);
    stopWorker();
}

void FnShortcutMonitor::stopWorker() {
    if (!worker_) return;
    {
        std::lock_guard lock(worker_->filterMutex);
        // Set before the tap is told to stop, so that a disabled-tap event arriving meanwhile no
        // longer asks for the tap to be enabled again.
        worker_->filter.setStopping(true);
    }
    worker_->tap->stop();
    // Waits for run() to return; the thread uses the worker through a raw pointer, so the worker
    // must outlive it.
    worker_->thread.join();
    // Jobs already posted by this watch find their generation outdated and drop their event.
    ++delivery_->generation;
    delivery_->handler = nullptr;
    worker_.reset();
}

void FnShortcutMonitor::resetFnKeyState() {
    if (!worker_) return;
    std::lock_guard lock(worker_->filterMutex);
    worker_->filter.resetFnKeyState();
}

void FnShortcutMonitor::setEscapeCaptureEnabled(bool enabled) {
    escapeCaptureEnabled_ = enabled;
    if (!worker_) return;
    {
        std::lock_guard lock(worker_->filterMutex);
        worker_->filter.setEscapeCaptureEnabled(enabled);
    }
    worker_->tap->setEscapeCaptureEnabled(enabled);
}

bool FnShortcutMonitor::isTriggerKeyDown() const { return worker_ && worker_->tap->isTriggerKeyDown(); }

}  // namespace murmurline
