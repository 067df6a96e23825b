#pragma once

#include "Concurrency/Executor.h"
#include "Concurrency/Observable.h"
#include "Platform/DefaultsStore.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace murmurline {

// Lifetime totals of words dictated and seconds recorded, persisted in the user defaults.
// Main thread only; the totals are written elsewhere (see the constructor).
class UsageStatistics final {
public:
    static constexpr std::string_view totalWordsKey = "usage.totalWords";
    static constexpr std::string_view totalRecordingDurationKey = "usage.totalRecordingDuration";

    // `writes` is where the totals are saved, both in one write, so that a dictation's end
    // never waits for the disk (the store syncs each save); without it, in the caller's
    // thread. A write still pending when the statistics go is done then.
    explicit UsageStatistics(DefaultsStore& defaults, Executor* writes = nullptr);
    ~UsageStatistics();
    UsageStatistics(const UsageStatistics&) = delete;
    UsageStatistics& operator=(const UsageStatistics&) = delete;

    // Observers hear the word total first, then the duration.
    Observable<std::int64_t> totalWords;
    Observable<double> totalRecordingDuration;

    void record(std::string_view transcript, double durationSeconds);

    static std::int64_t wordCount(std::string_view text);

    std::string formattedRecordingDuration() const;

private:
    struct PendingTotals;
    static void writePending(DefaultsStore& defaults, PendingTotals& pending);

    DefaultsStore& defaults_;
    Executor* writes_;
    std::shared_ptr<PendingTotals> pending_;
};

}  // namespace murmurline
