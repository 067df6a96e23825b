#pragma once

#include "Concurrency/Clock.h"

#include <chrono>
#include <string>
#include <vector>

namespace murmurline {

// What the fakes of the desktop were asked, each call with the milliseconds since the log
// began on the test's clock, as "80 paste".
class TimedCallLog {
public:
    explicit TimedCallLog(const Clock& clock) : clock_(clock), origin_(clock.now()) {}

    void add(const std::string& call) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - origin_);
        calls_.push_back(std::to_string(elapsed.count()) + " " + call);
    }
    const std::vector<std::string>& calls() const { return calls_; }

private:
    const Clock& clock_;
    Timestamp origin_;
    std::vector<std::string> calls_;
};

}  // namespace murmurline
