#pragma once

#include <string>

namespace murmurline {

// Where the identifiers of recordings and of their acceptances come from: random UUIDs in
// the application, a predictable sequence in tests. Used on one thread at a time.
class IdSource {
public:
    virtual ~IdSource() = default;

    // A fresh identifier, different from every one made before, in the standard textual
    // form of a UUID.
    virtual std::string makeId() = 0;
};

}  // namespace murmurline
