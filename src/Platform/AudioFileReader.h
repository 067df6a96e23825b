#pragma once

#include <cstdint>
#include <stdexcept>

#include "Platform/AudioFormat.h"
#include "Platform/AudioPCMBuffer.h"

namespace murmurline {

// An audio file open for reading, delivering its samples as 32-bit float, non-interleaved,
// at the file's own rate and channel count (its processing format).
class AudioFileReader {
public:
    // The file could not be opened or read; `what()` is the system's description.
    class Error : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    virtual ~AudioFileReader() = default;

    virtual AudioFormat processingFormat() const = 0;
    // Frames in the file.
    virtual std::int64_t length() const = 0;
    // Reads up to the buffer's capacity from the current position into `buffer` (which is in
    // the processing format) and sets its frame length; throws `Error`.
    virtual void read(AudioPCMBuffer& buffer) = 0;
};

}  // namespace murmurline
