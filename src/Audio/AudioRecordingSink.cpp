#include "Audio/AudioRecordingSink.h"

#include <cmath>

#include "Audio/InputLevel.h"

namespace murmurline {

AudioRecordingSink::AudioRecordingSink(AudioFormat format, std::unique_ptr<AudioFileWriter> file,
                                       BufferHandler bufferHandler)
    : format_(format), file_(std::move(file)), bufferHandler_(std::move(bufferHandler)) {}

AudioRecordingSink::Reception AudioRecordingSink::receive(const AudioPCMBuffer& buffer) {
    Reception reception;
    try {
        file_->write(buffer);
    } catch (const AudioFileWriter::Error& error) {
        reception.written = false;
        std::lock_guard guard(stateLock_);
        if (!writeFailed_) reception.firstError = error.what();
        writeFailed_ = true;
    }
    {
        std::lock_guard guard(stateLock_);
        frames_ += buffer.frameLength();
    }
    if (bufferHandler_) bufferHandler_(buffer);

    const std::uint32_t frames = buffer.frameLength();
    const std::uint32_t channels = buffer.format().channelCount;
    if (!buffer.hasFloatChannelData() || frames == 0 || channels == 0) return reception;
    double sumOfSquares = 0;
    float peak = 0;
    const auto accumulate = [&](float sample) {
        sumOfSquares += static_cast<double>(sample * sample);
        peak = std::max(peak, std::abs(sample));
    };
    if (buffer.format().interleaved) {
        const auto samples = buffer.floatChannelData(0);
        for (std::size_t i = 0; i < static_cast<std::size_t>(frames) * channels; ++i)
            accumulate(samples[i]);
    } else {
        for (std::uint32_t c = 0; c < channels; ++c) {
            const auto plane = buffer.floatChannelData(c);
            for (std::uint32_t k = 0; k < frames; ++k) accumulate(plane[k]);
        }
    }
    const double rms = std::sqrt(sumOfSquares / (static_cast<double>(frames) * channels));
    const double level = InputLevel::fromRMS(rms);
    {
        std::lock_guard guard(stateLock_);
        level_ = level;
    }
    reception.peak = peak;
    return reception;
}

std::int64_t AudioRecordingSink::frames() const {
    std::lock_guard guard(stateLock_);
    return frames_;
}

bool AudioRecordingSink::writeFailed() const {
    std::lock_guard guard(stateLock_);
    return writeFailed_;
}

double AudioRecordingSink::level() const {
    std::lock_guard guard(stateLock_);
    return level_;
}

}  // namespace murmurline
