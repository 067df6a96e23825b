#pragma once

#include "Base/IdSource.h"

#include <fmt/format.h>

#include <string>

namespace murmurline {

// Identifiers in UUID form numbered from 1, so that a test can name the one it expects:
// "00000000-0000-4000-8000-000000000001", then …002.
class SequentialIdSource final : public IdSource {
public:
    std::string makeId() override { return nth(++made_); }

    static std::string nth(int n) { return fmt::format("00000000-0000-4000-8000-{:012}", n); }
    int made() const { return made_; }

private:
    int made_ = 0;
};

}  // namespace murmurline
