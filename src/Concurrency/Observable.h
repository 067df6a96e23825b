#pragma once

#include "Concurrency/Subscription.h"

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace murmurline {

// A published value of a main-thread object, which views and other objects observe.
//
// Contract: used on one thread only (the main thread). `set` stores the value and then
// calls every subscriber, synchronously and in subscription order, with the new value;
// every set notifies, equal or not. Subscribing does not call the subscriber; read
// `value()` for the current value. Subscribers may set, subscribe and unsubscribe from
// inside a notification; a subscriber added then is first called on the next set. A
// subscription may outlive the observable.
template <class T>
class Observable {
public:
    using Subscriber = std::function<void(const T&)>;

    Observable() : state_(std::make_shared<State>()) {}
    explicit Observable(T initial) : value_(std::move(initial)), state_(std::make_shared<State>()) {}
    Observable(const Observable&) = delete;
    Observable& operator=(const Observable&) = delete;

    const T& value() const { return value_; }
    const T& operator*() const { return value_; }
    const T* operator->() const { return &value_; }

    void set(T value) {
        value_ = std::move(value);
        // A snapshot: entries removed meanwhile are skipped through their flag, and the value
        // is copied so that a subscriber setting a newer one does not change what later
        // subscribers of this round see.
        const std::vector<std::shared_ptr<Entry>> entries = state_->entries;
        const T delivered = value_;
        for (const auto& entry : entries)
            if (entry->active) entry->subscriber(delivered);
    }

    [[nodiscard]] Subscription subscribe(Subscriber subscriber) {
        auto entry = std::make_shared<Entry>(Entry{std::move(subscriber), true});
        state_->entries.push_back(entry);
        return Subscription([weakState = std::weak_ptr(state_), weakEntry = std::weak_ptr(entry)] {
            auto entry = weakEntry.lock();
            if (!entry) return;
            entry->active = false;
            if (auto state = weakState.lock()) std::erase(state->entries, entry);
        });
    }

    std::size_t subscriberCount() const { return state_->entries.size(); }

private:
    struct Entry {
        Subscriber subscriber;
        bool active;
    };
    struct State {
        std::vector<std::shared_ptr<Entry>> entries;
    };

    T value_{};
    std::shared_ptr<State> state_;
};

}  // namespace murmurline
