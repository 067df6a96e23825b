#pragma once

#include <cstdint>
#include <stdexcept>

#include "Platform/AudioFormat.h"
#include "Platform/AudioPCMBuffer.h"

namespace murmurline {

// An audio file open for writing, in the format it was created with. The file is complete
// and readable after every successful write; destroying the writer closes it.
class AudioFileWriter {
public:
    // The file could not be created or written; `what()` is the system's description.
    class Error : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    virtual ~AudioFileWriter() = default;

    // Appends the buffer's frames; throws `Error` when they could not all be written.
    virtual void write(const AudioPCMBuffer& buffer) = 0;
    // Frames in the file so far.
    virtual std::int64_t length() const = 0;
};

}  // namespace murmurline
