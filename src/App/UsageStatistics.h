#pragma once

#include "Concurrency/Observable.h"
#include "Platform/DefaultsStore.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace murmurline {

// Lifetime totals of words dictated and seconds recorded, persisted in the user defaults.
// Main thread only.
class UsageStatistics final {
public:
    static constexpr std::string_view totalWordsKey = "usage.totalWords";
    static constexpr std::string_view totalRecordingDurationKey = "usage.totalRecordingDuration";

    explicit UsageStatistics(DefaultsStore& defaults);

    // Observers hear the word total first, then the duration.
    Observable<std::int64_t> totalWords;
    Observable<double> totalRecordingDuration;

    void record(std::string_view transcript, double durationSeconds);

    static std::int64_t wordCount(std::string_view text);

    std::string formattedRecordingDuration() const;

private:
    DefaultsStore& defaults_;
};

}  // namespace murmurline
