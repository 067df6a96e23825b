#pragma once

#include "Platform/SystemLog.h"

#include <memory>
#include <string>
#include <string_view>

namespace murmurline {

// One category of the application's log. Every value a caller puts in a message is public:
// the message is written as it stands.
class Logger {
public:
    Logger(std::string subsystem, std::string category);

    void debug(std::string_view message) const { write(SystemLog::Level::debug, message); }
    void info(std::string_view message) const { write(SystemLog::Level::info, message); }
    void notice(std::string_view message) const { write(SystemLog::Level::notice, message); }
    void error(std::string_view message) const { write(SystemLog::Level::error, message); }
    void fault(std::string_view message) const { write(SystemLog::Level::fault, message); }

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

    // Where every logger writes. Until the application installs the platform's log, lines go
    // to standard error. Returns the previous destination.
    static std::shared_ptr<SystemLog> installDestination(std::shared_ptr<SystemLog> log);

private:
    void write(SystemLog::Level level, std::string_view message) const;

    std::string subsystem_;
    std::string category_;
};

}  // namespace murmurline
