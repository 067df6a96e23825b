#include "Platform/Linux/JournalSystemLog.h"

#include <syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace murmurline {
namespace {

int priority(SystemLog::Level level) {
    switch (level) {
    case SystemLog::Level::debug: return LOG_DEBUG;
    case SystemLog::Level::info: return LOG_INFO;
    case SystemLog::Level::notice: return LOG_NOTICE;
    case SystemLog::Level::error: return LOG_ERR;
    case SystemLog::Level::fault: return LOG_CRIT;
    }
    return LOG_INFO;
}

const char* levelName(SystemLog::Level level) {
    switch (level) {
    case SystemLog::Level::debug: return "debug";
    case SystemLog::Level::info: return "info";
    case SystemLog::Level::notice: return "notice";
    case SystemLog::Level::error: return "error";
    case SystemLog::Level::fault: return "fault";
    }
    return "info";
}

}  // namespace

JournalSystemLog::JournalSystemLog()
    : journal_(::access("/run/systemd/journal/socket", W_OK) == 0) {}

void JournalSystemLog::write(Level level, std::string_view subsystem, std::string_view category,
                             std::string_view message) {
    if (journal_) {
        // Lengths are passed explicitly: none of the views is required to be terminated.
        int rc = sd_journal_send("MESSAGE=%.*s", static_cast<int>(message.size()), message.data(),
                                 "PRIORITY=%d", priority(level),
                                 "SUBSYSTEM=%.*s", static_cast<int>(subsystem.size()), subsystem.data(),
                                 "CATEGORY=%.*s", static_cast<int>(category.size()), category.data(),
                                 "SYSLOG_IDENTIFIER=murmurline", nullptr);
        if (rc >= 0) return;
    }
    std::string line;
    line.reserve(subsystem.size() + category.size() + message.size() + 16);
    line.append(subsystem).append(" [").append(category).append("] ");
    line.append(levelName(level)).append(": ").append(message).push_back('\n');
    std::lock_guard lock(stderrMutex_);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace murmurline
