#include "Audio/LiveAudioCapture.h"

#include "Platform/AudioPCMBuffer.h"

namespace murmurline {

LiveAudioCapture::LiveAudioCapture() : stream_(std::make_shared<LiveAudioStream>()) {}

LiveAudioCapture::~LiveAudioCapture() { finish(); }

void LiveAudioCapture::append(const AudioPCMBuffer& buffer) {
    auto chunk = LiveAudioChunk::copying(buffer);
    if (!chunk) return;
    {
        std::lock_guard lock(stateLock_);
        if (isFinished_) return;
    }
    // A chunk whose test came just before a finish may still arrive here after the stream
    // ended; the stream drops it.
    stream_->send(std::move(*chunk));
}

void LiveAudioCapture::finish() {
    {
        std::lock_guard lock(stateLock_);
        if (isFinished_) return;
        isFinished_ = true;
    }
    stream_->close();
}

}  // namespace murmurline
