#include "Platform/Linux/PulseAudioRecordStream.h"

#include <pulse/pulseaudio.h>

#include "Platform/Linux/PulseAudioConnection.h"

namespace murmurline {

PulseAudioRecordStream::PulseAudioRecordStream(std::shared_ptr<PulseAudioConnection> connection,
                                               std::string source, double sampleRate,
                                               std::uint32_t channels,
                                               std::uint32_t fragmentFrames, Callbacks callbacks)
    : connection_(std::move(connection)),
      source_(std::move(source)),
      sampleRate_(sampleRate),
      channels_(channels),
      fragmentFrames_(fragmentFrames),
      callbacks_(std::move(callbacks)) {}

PulseAudioRecordStream::~PulseAudioRecordStream() { stop(); }

bool PulseAudioRecordStream::start() {
    if (!connection_->ensureConnected()) {
        PulseAudioConnection::Lock lock(*connection_);
        error_ = connection_->lastError();
        return false;
    }
    PulseAudioConnection::Lock lock(*connection_);
    releaseLocked();
    pa_sample_spec sampleSpec{};
    sampleSpec.format = PA_SAMPLE_FLOAT32LE;
    sampleSpec.rate = static_cast<std::uint32_t>(sampleRate_);
    sampleSpec.channels = static_cast<std::uint8_t>(channels_);
    pa_channel_map map;
    if (!pa_sample_spec_valid(&sampleSpec) ||
        pa_channel_map_init_auto(&map, sampleSpec.channels, PA_CHANNEL_MAP_DEFAULT) == nullptr) {
        error_ = "unsupported sample format";
        return false;
    }
    stream_ = pa_stream_new(connection_->context(), "Recording", &sampleSpec, &map);
    if (stream_ == nullptr) {
        error_ = pa_strerror(pa_context_errno(connection_->context()));
        return false;
    }
    pa_stream_set_state_callback(stream_, &PulseAudioRecordStream::onState, this);
    pa_stream_set_read_callback(stream_, &PulseAudioRecordStream::onRead, this);

    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.fragsize = static_cast<std::uint32_t>(pa_frame_size(&sampleSpec) * fragmentFrames_);
    // The stream stays on the chosen source: when it goes away the capture is told, instead
    // of silently recording whatever the server moves it to.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream_, source_.c_str(), &attributes, flags) < 0) {
        error_ = pa_strerror(pa_context_errno(connection_->context()));
        releaseLocked();
        return false;
    }
    const PulseAudioConnection::AnswerDeadline deadline(*connection_);
    for (;;) {
        const pa_stream_state_t state = pa_stream_get_state(stream_);
        if (state == PA_STREAM_READY) break;
        if (deadline.passed()) {
            error_ = connection_->noAnswerDescription();
            releaseLocked();
            connection_->abandonLocked();
            return false;
        }
        if (!PA_STREAM_IS_GOOD(state) || !connection_->isReady()) {
            // Another caller may have dropped the connection meanwhile.
            error_ = connection_->context() ? pa_strerror(pa_context_errno(connection_->context()))
                                            : "the audio server connection was lost";
            releaseLocked();
            return false;
        }
        connection_->wait();
    }
    running_ = true;
    return true;
}

bool PulseAudioRecordStream::isRunning() const {
    PulseAudioConnection::Lock lock(*connection_);
    return running_;
}

void PulseAudioRecordStream::stop() {
    PulseAudioConnection::Lock lock(*connection_);
    releaseLocked();
}

std::string PulseAudioRecordStream::error() const {
    PulseAudioConnection::Lock lock(*connection_);
    return error_;
}

void PulseAudioRecordStream::releaseLocked() {
    running_ = false;
    if (stream_ == nullptr) return;
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
}

void PulseAudioRecordStream::onState(pa_stream* stream, void* data) {
    auto* self = static_cast<PulseAudioRecordStream*>(data);
    self->connection_->signal();
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (!self->running_ || PA_STREAM_IS_GOOD(state)) return;
    self->running_ = false;
    const int error = pa_context_errno(pa_stream_get_context(stream));
    self->error_ = pa_strerror(error);
    if (self->callbacks_.onFailure)
        self->callbacks_.onFailure(error == PA_ERR_KILLED || error == PA_ERR_NOENTITY,
                                   self->error_);
}

void PulseAudioRecordStream::onRead(pa_stream* stream, std::size_t, void* data) {
    auto* self = static_cast<PulseAudioRecordStream*>(data);
    const std::size_t frameBytes = sizeof(float) * self->channels_;
    for (;;) {
        const void* bytes = nullptr;
        std::size_t length = 0;
        if (pa_stream_peek(stream, &bytes, &length) < 0 || length == 0) return;
        // A hole (no data for a stretch) is skipped: the recording holds what was heard.
        if (bytes != nullptr && self->running_ && self->callbacks_.onData) {
            const std::size_t frames = length / frameBytes;
            self->callbacks_.onData(
                std::span(static_cast<const float*>(bytes), frames * self->channels_));
        }
        pa_stream_drop(stream);
    }
}

}  // namespace murmurline
