#pragma once

#include "Base/IdSource.h"

#include <string>

namespace murmurline {

// Random (version 4) UUIDs: the application's identifiers of recordings, acceptances and
// recording files.
class RandomIdSource final : public IdSource {
public:
    std::string makeId() override { return makeUUIDString(); }

    // A new random UUID in its standard upper-case form (36 characters). Safe from any thread.
    static std::string makeUUIDString();
};

}  // namespace murmurline
