#pragma once

#include <string_view>

namespace murmurline {

// The system log: each line is filed under a subsystem (the application's identifier) and a
// category. Safe to use from any thread.
class SystemLog {
public:
    enum class Level { debug, info, notice, error, fault };

    virtual ~SystemLog() = default;
    virtual void write(Level level, std::string_view subsystem, std::string_view category,
                       std::string_view message) = 0;
};

}  // namespace murmurline
