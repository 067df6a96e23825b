#pragma once

#include "Audio/LiveAudioChunk.h"
#include "Concurrency/AsyncChannel.h"

#include <memory>
#include <mutex>

namespace murmurline {

class AudioPCMBuffer;

// The live audio of a recording, read while it is being recorded.
using LiveAudioStream = AsyncChannel<LiveAudioChunk>;

// One recording's live audio: every buffer the capture writes to the recording file is also
// copied in here, and the streaming recognition reads the copies from `stream()`.
//
// `append` runs on the capture's audio thread and never waits for the reader: it copies the
// samples and queues them, without bound. `finish` (main thread) ends the stream; the reader
// then drains what is queued and sees the end. Buffers arriving after `finish` are dropped.
class LiveAudioCapture final {
public:
    LiveAudioCapture();
    LiveAudioCapture(const LiveAudioCapture&) = delete;
    LiveAudioCapture& operator=(const LiveAudioCapture&) = delete;
    // Ends the stream, so that a reader never waits for a capture that is gone.
    ~LiveAudioCapture();

    // Read once, by the streaming recognition; it may outlive the capture.
    const std::shared_ptr<LiveAudioStream>& stream() const { return stream_; }

    // Skips buffers that are not 32-bit float or have no frames or channels.
    void append(const AudioPCMBuffer& buffer);
    // Idempotent.
    void finish();

private:
    std::shared_ptr<LiveAudioStream> stream_;
    // Guards `isFinished_` only; queueing and ending happen outside it.
    std::mutex stateLock_;
    bool isFinished_ = false;
};

}  // namespace murmurline
