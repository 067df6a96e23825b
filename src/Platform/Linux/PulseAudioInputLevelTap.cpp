#include "Platform/Linux/PulseAudioInputLevelTap.h"

#include "Platform/Linux/PulseAudioConnection.h"
#include "Platform/Linux/PulseAudioRecordStream.h"

namespace murmurline {

PulseAudioInputLevelTap::PulseAudioInputLevelTap(std::shared_ptr<PulseAudioConnection> connection)
    : connection_(std::move(connection)) {}

PulseAudioInputLevelTap::~PulseAudioInputLevelTap() { stop(); }

bool PulseAudioInputLevelTap::setCurrentDevice(std::uint32_t objectID) {
    const auto sources = connection_->sources();
    if (!sources) return false;
    for (const auto& source : *sources) {
        if (source.index == objectID && !source.isMonitor && source.channels > 0) {
            selectedSource_ = source.name;
            return true;
        }
    }
    return false;
}

std::optional<std::string> PulseAudioInputLevelTap::sourceName() {
    if (selectedSource_) return selectedSource_;
    return connection_->defaultSourceName();
}

AudioFormat PulseAudioInputLevelTap::inputFormat() {
    const auto name = sourceName();
    if (!name) return {};
    const auto source = connection_->source(*name);
    if (!source || source->isMonitor) return {};
    return {AudioFormat::CommonFormat::pcmFloat32, source->sampleRate, source->channels, false};
}

void PulseAudioInputLevelTap::installTap(std::uint32_t bufferSize, TapBlock block) {
    std::lock_guard guard(tapMutex_);
    tap_ = std::move(block);
    bufferSize_ = bufferSize;
    pending_.clear();
}

void PulseAudioInputLevelTap::removeTap() {
    std::lock_guard guard(tapMutex_);
    tap_ = nullptr;
    pending_.clear();
}

void PulseAudioInputLevelTap::start() {
    if (stream_ && stream_->isRunning()) return;
    const AudioFormat format = inputFormat();
    const auto name = sourceName();
    if (!format.isValid() || !name) {
        throw StartError(connection_->ensureConnected() ? "no audio input is available"
                                                        : connection_->lastError());
    }
    streamFormat_ = format;
    std::uint32_t fragment;
    {
        std::lock_guard guard(tapMutex_);
        fragment = bufferSize_ > 0 ? bufferSize_ : 1024;
    }
    stream_ = std::make_unique<PulseAudioRecordStream>(
        connection_, *name, format.sampleRate, format.channelCount, fragment,
        PulseAudioRecordStream::Callbacks{
            [this](std::span<const float> samples) { deliver(samples); }, {}});
    if (!stream_->start()) {
        const std::string error = stream_->error();
        stream_.reset();
        throw StartError(error);
    }
}

void PulseAudioInputLevelTap::stop() { stream_.reset(); }

void PulseAudioInputLevelTap::reset() {
    stream_.reset();
    std::lock_guard guard(tapMutex_);
    pending_.clear();
}

void PulseAudioInputLevelTap::deliver(std::span<const float> interleaved) {
    std::lock_guard guard(tapMutex_);
    if (!tap_ || bufferSize_ == 0) return;
    const std::uint32_t channels = streamFormat_.channelCount;
    pending_.insert(pending_.end(), interleaved.begin(), interleaved.end());
    const std::size_t blockSamples = static_cast<std::size_t>(bufferSize_) * channels;
    std::size_t at = 0;
    while (pending_.size() - at >= blockSamples) {
        AudioPCMBuffer buffer(streamFormat_, bufferSize_);
        for (std::uint32_t c = 0; c < channels; ++c) {
            auto plane = buffer.floatChannelData(c);
            for (std::uint32_t k = 0; k < bufferSize_; ++k)
                plane[k] = pending_[at + static_cast<std::size_t>(k) * channels + c];
        }
        buffer.setFrameLength(bufferSize_);
        tap_(buffer);
        at += blockSamples;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
}

}  // namespace murmurline
