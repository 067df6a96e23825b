/*
 * Passes log lines to one destination shared by the whole process, standard error unless another
 * is installed. The destination is swapped and read under one mutex.
 */
#include "Base/Logger.h"

#include <cstdio>
#include <mutex>

namespace murmurline {
namespace {

class StandardErrorLog final : public SystemLog {
public:
    void write(Level, std::string_view subsystem, std::string_view category,
               std::string_view message) override {
        std::string line;
        line.append(subsystem).append(" [").append(category).append("] ").append(message);
        line.push_back('\n');
        std::lock_guard lock(mutex_);
        // One call under the lock for the whole line, so that lines from several threads do not
        // mix.
        std::fwrite(line.data(), 1, line.size(), stderr);
    }

private:
    std::mutex mutex_;
};

std::mutex destinationMutex;

std::shared_ptr<SystemLog>& destination() {
    static std::shared_ptr<SystemLog> log = std::make_shared<StandardErrorLog>();
    return log;
}

}  // namespace

Logger::Logger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

// A null `log` brings back standard error; the returned destination lets the caller restore it
// later.
std::shared_ptr<SystemLog> Logger::installDestination(std::shared_ptr<SystemLog> log) {
    std::lock_guard lock(destinationMutex);
    auto previous = destination();
    destination() = log ? std::move(log) : std::make_shared<StandardErrorLog>();
    return previous;
}

void Logger::write(SystemLog::Level level, std::string_view message) const {
    std::shared_ptr<SystemLog> log;
    {
        // Only the pointer is copied under the lock: a slow write does not hold up other loggers,
        // and a destination replaced meanwhile lives until its write ends.
        std::lock_guard lock(destinationMutex);
        log = destination();
    }
    log->write(level, subsystem_, category_, message);
}

}  // namespace murmurline
