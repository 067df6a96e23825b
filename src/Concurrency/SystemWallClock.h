#pragma once

#include "Concurrency/WallClock.h"

namespace murmurline {

class SystemWallClock final : public WallClock {
public:
    TimePoint now() const override;
};

}  // namespace murmurline
