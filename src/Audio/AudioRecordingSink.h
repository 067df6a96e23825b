#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Platform/AudioFileWriter.h"
#include "Platform/AudioFormat.h"
#include "Platform/AudioPCMBuffer.h"

namespace murmurline {

// One recording's writer: appends each buffer to the recording file, counts the frames,
// hands the buffer to the recording's consumer and meters it. Shared by every start attempt
// and rebuild of its capture; the file closes when the last reference goes.
//
// `receive` runs on the capture's audio queue only. The frame count and level are read from
// other threads, always after the capture's own lock has been taken (its lock, then this
// one's, never the other way round).
class AudioRecordingSink {
public:
    using BufferHandler = std::function<void(const AudioPCMBuffer&)>;

    struct Reception {
        // The largest sample magnitude of the buffer; 0 for a buffer without samples.
        float peak = 0;
        // False when the file refused the buffer: its frames were not counted or handed on,
        // and `error` says why.
        bool written = true;
        std::string error;
    };

    AudioRecordingSink(AudioFormat format, std::unique_ptr<AudioFileWriter> file,
                       BufferHandler bufferHandler);

    Reception receive(const AudioPCMBuffer& buffer);

    const AudioFormat& format() const { return format_; }
    std::int64_t frames() const;
    double level() const;

private:
    AudioFormat format_;
    std::unique_ptr<AudioFileWriter> file_;
    BufferHandler bufferHandler_;
    mutable std::mutex stateLock_;
    double level_ = 0;
    std::int64_t frames_ = 0;
};

}  // namespace murmurline
