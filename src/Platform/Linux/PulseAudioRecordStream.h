#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

struct pa_stream;

namespace murmurline {

class PulseAudioConnection;

// A record stream of one source as interleaved 32-bit float at the source's own rate and
// channel count. Callbacks run on the connection's event thread with its lock held, so they
// must neither block nor call back into the connection.
class PulseAudioRecordStream {
public:
    struct Callbacks {
        std::function<void(std::span<const float> interleaved)> onData;
        // The stream ended while running: `disconnected` when the server removed its source.
        std::function<void(bool disconnected, std::string_view description)> onFailure;
    };

    PulseAudioRecordStream(std::shared_ptr<PulseAudioConnection> connection, std::string source,
                           double sampleRate, std::uint32_t channels, std::uint32_t fragmentFrames,
                           Callbacks callbacks);
    // Disconnects; no callback runs once it returns.
    ~PulseAudioRecordStream();
    PulseAudioRecordStream(const PulseAudioRecordStream&) = delete;
    PulseAudioRecordStream& operator=(const PulseAudioRecordStream&) = delete;

    // Connects and waits until the server has started the stream or refused it; true when it
    // runs. On failure `error()` says why.
    bool start();
    bool isRunning() const;
    void stop();
    std::string error() const;

private:
    static void onState(pa_stream* stream, void* self);
    static void onRead(pa_stream* stream, std::size_t bytes, void* self);
    void releaseLocked();

    std::shared_ptr<PulseAudioConnection> connection_;
    std::string source_;
    double sampleRate_;
    std::uint32_t channels_;
    std::uint32_t fragmentFrames_;
    Callbacks callbacks_;
    pa_stream* stream_ = nullptr;
    bool running_ = false;
    std::string error_;
};

}  // namespace murmurline
