#pragma once

#include <string_view>

namespace murmurline {

// The order of version texts such as the system's release, compared with an update's
// minimum system version (builds have a stricter order of their own, UpdateBuild). Runs of digits compare as numbers, so
// "1.10" comes after "1.9"; letters right after a number mark a pre-release, which comes
// before the bare number ("1.0b1" before "1.0"), while a further number part comes after it
// ("1.0.1" after "1.0"). Separators other than letters and digits all count alike.
struct UpdateVersionOrder {
    // Negative, zero or positive as `a` is older than, the same as, or newer than `b`.
    static int compare(std::string_view a, std::string_view b);
    static bool isNewer(std::string_view candidate, std::string_view current) {
        return compare(candidate, current) > 0;
    }
};

}  // namespace murmurline
