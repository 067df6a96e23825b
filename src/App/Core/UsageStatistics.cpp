#include "App/Core/UsageStatistics.h"

#include "Text/Graphemes.h"
#include "Text/Unicode.h"

#include <unicode/uchar.h>

#include <cmath>
#include <mutex>
#include <optional>
#include <utility>
#include <limits>

namespace murmurline {
namespace {

constexpr std::int64_t maximumWords = std::numeric_limits<std::int64_t>::max();

// Longer than anyone records in a lifetime. The store is a file the user may edit, and
// rounding a non-finite or huge double to an integer is undefined, so such a value reads
// as no time at all.
constexpr double longestPlausibleDuration = 100.0 * 365.25 * 24 * 3600;

double plausibleDuration(double seconds) {
    return std::isfinite(seconds) && seconds >= 0 && seconds <= longestPlausibleDuration ? seconds : 0;
}

std::int64_t storedWords(const std::optional<DefaultsStore::Value>& stored) {
    if (!stored) return 0;
    if (const auto* words = std::get_if<std::int64_t>(&*stored)) return *words > 0 ? *words : 0;
    // A hand-edited file may hold the count as a real number; 2^63 itself is out of range.
    if (const auto* words = std::get_if<double>(&*stored))
        return std::isfinite(*words) && *words > 0 && *words < 0x1p63 ? static_cast<std::int64_t>(*words) : 0;
    return 0;
}

double storedDuration(const std::optional<DefaultsStore::Value>& stored) {
    if (!stored) return 0;
    if (const auto* seconds = std::get_if<double>(&*stored)) return plausibleDuration(*seconds);
    if (const auto* seconds = std::get_if<std::int64_t>(&*stored))
        return plausibleDuration(static_cast<double>(*seconds));
    return 0;
}

enum class CharacterKind { separator, apostrophe, wordCharacter };

CharacterKind kindOf(std::string_view character) {
    const char32_t first = Unicode::firstCodePoint(character);
    if (first == U'\'' || first == U'\u2019') return CharacterKind::apostrophe;
    const auto scalar = static_cast<UChar32>(first);
    if (u_hasBinaryProperty(scalar, UCHAR_ALPHABETIC) ||
        u_getIntPropertyValue(scalar, UCHAR_NUMERIC_TYPE) != U_NT_NONE)
        return CharacterKind::wordCharacter;
    return CharacterKind::separator;
}

}  // namespace

// The latest totals not written yet. Writes of one statistics object run one at a time (its
// executor is serial); each takes whatever is latest, so a burst of dictations is one write.
struct UsageStatistics::PendingTotals {
    // Held from taking the totals until they are written, so that an older write never
    // lands after a newer one (the last one runs in the destructor, on another thread).
    std::mutex writing;
    std::mutex mutex;
    std::optional<std::pair<std::int64_t, double>> totals;
};

UsageStatistics::UsageStatistics(DefaultsStore& defaults, Executor* writes)
    : totalWords(storedWords(defaults.value(totalWordsKey))),
      totalRecordingDuration(storedDuration(defaults.value(totalRecordingDurationKey))),
      defaults_(defaults),
      writes_(writes),
      pending_(std::make_shared<PendingTotals>()) {}

UsageStatistics::~UsageStatistics() { writePending(defaults_, *pending_); }

void UsageStatistics::writePending(DefaultsStore& defaults, PendingTotals& pending) {
    std::lock_guard writing(pending.writing);
    std::optional<std::pair<std::int64_t, double>> totals;
    {
        std::lock_guard lock(pending.mutex);
        totals = std::exchange(pending.totals, std::nullopt);
    }
    if (!totals) return;
    defaults.setValues({{std::string(totalWordsKey), totals->first},
                        {std::string(totalRecordingDurationKey), totals->second}});
}

void UsageStatistics::record(std::string_view transcript, double durationSeconds) {
    const std::int64_t words = wordCount(transcript);
    const std::int64_t total = *totalWords;
    totalWords.set(words > maximumWords - total ? maximumWords : total + words);
    totalRecordingDuration.set(*totalRecordingDuration + plausibleDuration(durationSeconds));
    bool queued;
    {
        std::lock_guard lock(pending_->mutex);
        queued = pending_->totals.has_value();
        pending_->totals = std::pair{*totalWords, *totalRecordingDuration};
    }
    if (!writes_) {
        writePending(defaults_, *pending_);
        return;
    }
    if (queued) return;  // the write on its way takes these
    // The store outlives the statistics, which write what is left when they go.
    writes_->post([&defaults = defaults_, pending = pending_] { writePending(defaults, *pending); });
}

// A run of apostrophes alone is punctuation, not a word: a run counts once it holds a
// letter or a number.
std::int64_t UsageStatistics::wordCount(std::string_view text) {
    const Graphemes characters(text);
    std::int64_t words = 0;
    bool inRun = false;
    bool runHasWordCharacter = false;
    for (std::size_t index = 0; index <= characters.size(); ++index) {
        const CharacterKind kind = index < characters.size() ? kindOf(characters[index]) : CharacterKind::separator;
        if (kind == CharacterKind::separator) {
            if (inRun && runHasWordCharacter) ++words;
            inRun = runHasWordCharacter = false;
        } else {
            inRun = true;
            runHasWordCharacter = runHasWordCharacter || kind == CharacterKind::wordCharacter;
        }
    }
    return words;
}

std::string UsageStatistics::formattedRecordingDuration() const {
    const std::int64_t seconds = std::llround(*totalRecordingDuration);
    if (seconds < 1) return "0 min";
    if (seconds < 60) return "<1 min";
    if (seconds < 3600) return std::to_string(seconds / 60) + " min";
    const std::int64_t hours = seconds / 3600;
    const std::int64_t minutes = (seconds % 3600) / 60;
    if (minutes == 0) return std::to_string(hours) + "h";
    return std::to_string(hours) + "h " + std::to_string(minutes) + "m";
}

}  // namespace murmurline
