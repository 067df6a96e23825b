#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace murmurline {

// One progress record of a model preparation: the completed share and the status line of
// that moment, and, while files are being downloaded, how many bytes of how many are on disk.
class ModelPreparationUpdate {
public:
    // The fraction is clamped to [0, 1]; NaN is stored as 0, since readers turn it into
    // integer percentages and a NaN there is undefined.
    ModelPreparationUpdate(double fractionCompleted, std::string status)
        : fractionCompleted_(clamp(fractionCompleted)), status_(std::move(status)) {}

    // A download's update. Either count may be unknown; a known total is never below the
    // completed count.
    ModelPreparationUpdate(double fractionCompleted, std::string status,
                           std::optional<std::uint64_t> bytesCompleted,
                           std::optional<std::uint64_t> bytesTotal)
        : fractionCompleted_(clamp(fractionCompleted)),
          status_(std::move(status)),
          bytesCompleted_(bytesCompleted),
          bytesTotal_(bytesTotal && bytesCompleted && *bytesTotal < *bytesCompleted ? bytesCompleted
                                                                                     : bytesTotal) {}

    double fractionCompleted() const noexcept { return fractionCompleted_; }
    const std::string& status() const noexcept { return status_; }
    std::optional<std::uint64_t> bytesCompleted() const noexcept { return bytesCompleted_; }
    std::optional<std::uint64_t> bytesTotal() const noexcept { return bytesTotal_; }

    friend bool operator==(const ModelPreparationUpdate&, const ModelPreparationUpdate&) = default;

private:
    static double clamp(double fraction) {
        if (std::isnan(fraction) || fraction <= 0) return 0;
        return fraction > 1 ? 1 : fraction;
    }

    double fractionCompleted_;
    std::string status_;
    std::optional<std::uint64_t> bytesCompleted_;
    std::optional<std::uint64_t> bytesTotal_;
};

// Called by a preparation from any thread; readers that touch main-thread state move there
// themselves. May be empty.
using ModelPreparationProgressHandler = std::function<void(const ModelPreparationUpdate&)>;

}  // namespace murmurline
