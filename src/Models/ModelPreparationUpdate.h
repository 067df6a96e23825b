#pragma once

#include <cmath>
#include <functional>
#include <string>

namespace murmurline {

// One progress record of a model preparation: the completed share and the status line of
// that moment.
class ModelPreparationUpdate {
public:
    // The fraction is clamped to [0, 1]; NaN is stored as 0, since readers turn it into
    // integer percentages and a NaN there is undefined.
    ModelPreparationUpdate(double fractionCompleted, std::string status)
        : fractionCompleted_(clamp(fractionCompleted)), status_(std::move(status)) {}

    double fractionCompleted() const noexcept { return fractionCompleted_; }
    const std::string& status() const noexcept { return status_; }

    friend bool operator==(const ModelPreparationUpdate&, const ModelPreparationUpdate&) = default;

private:
    static double clamp(double fraction) {
        if (std::isnan(fraction) || fraction <= 0) return 0;
        return fraction > 1 ? 1 : fraction;
    }

    double fractionCompleted_;
    std::string status_;
};

// Called by a preparation from any thread; readers that touch main-thread state move there
// themselves. May be empty.
using ModelPreparationProgressHandler = std::function<void(const ModelPreparationUpdate&)>;

}  // namespace murmurline
