#pragma once

#include "Platform/SystemLog.h"

#include <mutex>

namespace murmurline {

// The system log on Linux: the systemd journal when its socket is there, standard error
// otherwise (a session without journald, a container, the test machine). Journal entries
// carry the subsystem and category as their own fields so `journalctl SUBSYSTEM=...
// CATEGORY=audio` finds them.
class JournalSystemLog final : public SystemLog {
public:
    JournalSystemLog();
    void write(Level level, std::string_view subsystem, std::string_view category,
               std::string_view message) override;

    bool writesToJournal() const { return journal_; }

private:
    bool journal_;
    std::mutex stderrMutex_;
};

}  // namespace murmurline
