#pragma once

#include "Concurrency/Executor.h"
#include "Concurrency/Subscription.h"

#include <functional>
#include <memory>
#include <optional>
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

    // Queued delivery: every value set is delivered on a later turn of `loop` (the main
    // executor), in order, and the current value once more right after subscribing. A value
    // still queued when the subscription ends is not delivered.
    [[nodiscard]] Subscription subscribeQueued(Executor& loop, Subscriber subscriber) {
        auto alive = std::make_shared<bool>(true);
        auto shared = std::make_shared<Subscriber>(std::move(subscriber));
        auto deliver = [&loop, alive, shared](T value) {
            loop.post([alive, shared, value = std::move(value)] {
                if (*alive) (*shared)(value);
            });
        };
        deliver(value_);
        Subscription inner = subscribe(deliver);
        return Subscription([alive, inner = std::make_shared<Subscription>(std::move(inner))] {
            *alive = false;
            inner->reset();
        });
    }

    // Coalesced delivery: of the values set during one turn of `loop`, only the last is
    // delivered, once, on a later turn. Subscribing delivers nothing.
    [[nodiscard]] Subscription subscribeCoalesced(Executor& loop, Subscriber subscriber) {
        struct Pending {
            Subscriber subscriber;
            std::optional<T> latest;
            bool alive = true;
        };
        auto pending = std::make_shared<Pending>(Pending{std::move(subscriber), std::nullopt, true});
        Subscription inner = subscribe([&loop, pending](const T& value) {
            const bool scheduled = pending->latest.has_value();
            pending->latest = value;
            if (scheduled) return;
            loop.post([pending] {
                if (!pending->alive || !pending->latest) return;
                T delivered = std::move(*pending->latest);
                pending->latest.reset();
                pending->subscriber(delivered);
            });
        });
        return Subscription([pending, inner = std::make_shared<Subscription>(std::move(inner))] {
            pending->alive = false;
            inner->reset();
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
