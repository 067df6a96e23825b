#pragma once

#include <cstddef>
#include <string_view>

namespace murmurline {

// Build numbers of releases: a plain decimal number without leading zeros ("0" alone aside).
// A build names a folder and decides what counts as newer, so nothing looser passes: "150.0",
// "150-", "0150" and "150\n" are not builds at all, let alone newer than "150", and no build
// can be "current", "." or an option such as "-rf".
struct UpdateBuild {
    // Longer numbers are not builds; these still compare exactly.
    static constexpr std::size_t maximumLength = 18;

    static bool isValid(std::string_view build);
    // True only when both are builds and `candidate` is the larger number.
    static bool isNewer(std::string_view candidate, std::string_view current);
};

}  // namespace murmurline
