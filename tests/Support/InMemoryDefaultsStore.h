#pragma once

#include "Platform/DefaultsStore.h"

#include <map>
#include <mutex>

namespace murmurline {

// A defaults domain in memory, for tests; `failWrites` makes every change report that it
// could not be saved while still holding the value, as a full disk would.
class InMemoryDefaultsStore final : public DefaultsStore {
public:
    std::optional<Value> value(std::string_view key) const override {
        std::lock_guard lock(mutex_);
        auto it = values_.find(key);
        if (it == values_.end()) return std::nullopt;
        return it->second;
    }
    bool setValue(std::string_view key, Value value) override {
        std::lock_guard lock(mutex_);
        values_.insert_or_assign(std::string(key), std::move(value));
        return !failWrites;
    }
    bool removeValue(std::string_view key) override {
        std::lock_guard lock(mutex_);
        if (auto it = values_.find(key); it != values_.end()) values_.erase(it);
        return !failWrites;
    }
    bool contains(std::string_view key) const {
        std::lock_guard lock(mutex_);
        return values_.find(key) != values_.end();
    }

    bool failWrites = false;

private:
    mutable std::mutex mutex_;
    std::map<std::string, Value, std::less<>> values_;
};

}  // namespace murmurline
