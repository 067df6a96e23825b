#pragma once

#include "Platform/SystemLog.h"

#include <mutex>
#include <string>
#include <vector>

namespace murmurline {

// Keeps every log line, for tests that check what was logged.
class RecordingSystemLog final : public SystemLog {
public:
    struct Line {
        Level level;
        std::string subsystem;
        std::string category;
        std::string message;
    };

    void write(Level level, std::string_view subsystem, std::string_view category,
               std::string_view message) override {
        std::lock_guard lock(mutex_);
        lines_.push_back({level, std::string(subsystem), std::string(category), std::string(message)});
    }

    std::vector<Line> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};

}  // namespace murmurline
