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
        // False when the file refused the buffer. Its frames are still counted, handed on
        // and metered: the live transcript needs no file.
        bool written = true;
        // Why the file refused it, for the first refused buffer of the recording only.
        std::string firstError;
    };

    AudioRecordingSink(AudioFormat format, std::unique_ptr<AudioFileWriter> file,
                       BufferHandler bufferHandler);

    Reception receive(const AudioPCMBuffer& buffer);

    const AudioFormat& format() const { return format_; }
    std::int64_t frames() const;
    double level() const;
    // Whether any buffer failed to reach the file, which is then shorter than the frame count.
    bool writeFailed() const;

private:
    AudioFormat format_;
    std::unique_ptr<AudioFileWriter> file_;
    BufferHandler bufferHandler_;
    mutable std::mutex stateLock_;
    double level_ = 0;
    std::int64_t frames_ = 0;
    bool writeFailed_ = false;
};

}  // namespace murmurline
