#include "Platform/Linux/UpdateBuild.h"

namespace murmurline {

bool UpdateBuild::isValid(std::string_view build) {
    if (build.empty() || build.size() > maximumLength) return false;
    if (build.size() > 1 && build.front() == '0') return false;
    for (const char c : build)
        if (c < '0' || c > '9') return false;
    return true;
}

bool UpdateBuild::isNewer(std::string_view candidate, std::string_view current) {
    if (!isValid(candidate) || !isValid(current)) return false;
    // Without leading zeros the longer number is the larger one.
    if (candidate.size() != current.size()) return candidate.size() > current.size();
    return candidate > current;
}

}  // namespace murmurline
