#pragma once

#include <stdexcept>
#include <string>

namespace murmurline {

// A failure of the speech-recognition engine: a model folder or file that cannot be used, a
// download or preparation that failed. Its text is shown to the user as it is, so it names
// the file or tensor at fault.
class ParakeetModelError : public std::runtime_error {
public:
    explicit ParakeetModelError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace murmurline
