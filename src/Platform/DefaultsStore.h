#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace murmurline {

// A user-defaults domain: plain string keys holding flags, numbers and texts. Nothing is
// registered up front, so an absent key is simply absent. Safe to use from any thread.
class DefaultsStore {
public:
    using Value = std::variant<bool, std::int64_t, double, std::string>;

    virtual ~DefaultsStore() = default;

    virtual std::optional<Value> value(std::string_view key) const = 0;
    // Stores the value and makes it durable before returning; false when it could not be
    // saved (the value stays readable for the rest of the process) or was refused (a key or
    // text that is not valid UTF-8, which changes nothing).
    virtual bool setValue(std::string_view key, Value value) = 0;
    virtual bool removeValue(std::string_view key) = 0;
    // Stores several values as `setValue` does each; a store that saves changes at once
    // saves these in one write, all or none.
    virtual bool setValues(std::vector<std::pair<std::string, Value>> values) {
        bool saved = true;
        for (auto& [key, value] : values) saved = setValue(key, std::move(value)) && saved;
        return saved;
    }
};

}  // namespace murmurline
