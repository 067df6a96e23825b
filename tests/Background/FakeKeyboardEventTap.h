#pragma once

#include "Platform/KeyboardEventTap.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace murmurline {

// A keyboard that the test types on: each tap made by `factory()` runs its filter on the
// tap's own thread over the events that `feed` hands it, as a real tap would.
class FakeKeyboard : public std::enable_shared_from_this<FakeKeyboard> {
public:
    using KeyEvent = KeyboardEventTap::KeyEvent;
    using Verdict = KeyboardEventTap::Verdict;

    bool opens = true;
    std::string whyNot = "no keyboard here";
    std::string name = "fake";
    std::atomic<int> triggerKeyCode{97};
    std::atomic<bool> triggerDown{false};
    std::atomic<int> reenabled{0};
    std::atomic<bool> lastEscapeCapture{false};

    std::function<std::unique_ptr<KeyboardEventTap>()> factory() {
        return [self = shared_from_this()] { return std::make_unique<Tap>(self); };
    }

    // Hands `event` to the running tap and waits for its filter's verdict; nothing when no
    // tap runs (or it stopped meanwhile).
    std::optional<Verdict> feed(const KeyEvent& event) {
        std::unique_lock lock(mutex_);
        // An opened tap is about to run on its thread: wait for it.
        changed_.wait(lock, [&] { return live_ == nullptr || running_ == live_; });
        if (!running_) return std::nullopt;
        const auto runningTap = running_;
        const std::uint64_t id = nextId_++;
        pending_.emplace_back(id, event);
        changed_.notify_all();
        changed_.wait(lock, [&] { return verdicts_.count(id) || running_ != runningTap; });
        const auto found = verdicts_.find(id);
        if (found == verdicts_.end()) return std::nullopt;
        const Verdict verdict = found->second;
        verdicts_.erase(found);
        return verdict;
    }

private:
    class Tap final : public KeyboardEventTap {
    public:
        explicit Tap(std::shared_ptr<FakeKeyboard> keyboard) : keyboard_(std::move(keyboard)) {}
        ~Tap() override {
            std::lock_guard lock(keyboard_->mutex_);
            if (keyboard_->live_ == this) keyboard_->live_ = nullptr;
            keyboard_->changed_.notify_all();
        }

        bool open(std::string& whyNot) override {
            std::lock_guard lock(keyboard_->mutex_);
            whyNot = keyboard_->whyNot;
            if (keyboard_->opens) keyboard_->live_ = this;
            return keyboard_->opens;
        }
        void run(const Filter& filter) override {
            auto& k = *keyboard_;
            std::unique_lock lock(k.mutex_);
            k.running_ = this;
            k.changed_.notify_all();
            for (;;) {
                k.changed_.wait(lock, [&] { return stopped_ || !k.pending_.empty(); });
                if (stopped_) break;
                const auto [id, event] = k.pending_.front();
                k.pending_.pop_front();
                lock.unlock();
                const Verdict verdict = filter(event);
                lock.lock();
                k.verdicts_[id] = verdict;
                k.changed_.notify_all();
            }
            k.running_ = nullptr;
            k.live_ = nullptr;
            k.pending_.clear();
            k.changed_.notify_all();
        }
        void stop() override {
            std::lock_guard lock(keyboard_->mutex_);
            stopped_ = true;
            keyboard_->changed_.notify_all();
        }
        void reenable() override { ++keyboard_->reenabled; }
        bool canConsume() const override { return true; }
        int triggerKeyCode() const override { return keyboard_->triggerKeyCode; }
        void setEscapeCaptureEnabled(bool enabled) override { keyboard_->lastEscapeCapture = enabled; }
        std::string name() const override { return keyboard_->name; }
        bool isTriggerKeyDown() const override { return keyboard_->triggerDown; }

    private:
        std::shared_ptr<FakeKeyboard> keyboard_;
        bool stopped_ = false;  // guarded by the keyboard's mutex
    };

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::pair<std::uint64_t, KeyEvent>> pending_;
    std::map<std::uint64_t, Verdict> verdicts_;
    std::uint64_t nextId_ = 0;
    const Tap* running_ = nullptr;
    const Tap* live_ = nullptr;  // opened and not yet ended
};

}  // namespace murmurline
