#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct pa_threaded_mainloop;
struct pa_context;
struct pa_time_event;
struct pa_operation;

namespace murmurline {

// One client connection to the PulseAudio server (or PipeWire's PulseAudio server), with its
// own event thread. The connection is made on first use and made again after it has failed,
// so a restarted server is picked up by the next call. A server that takes the connection
// and then does not answer (hung, or stopped) is given `answerTimeout` for each step before
// the step fails and the connection is dropped: libpulse itself would wait for ever.
class PulseAudioConnection {
public:
    static constexpr std::chrono::milliseconds defaultAnswerTimeout{5000};
    // A source (an input) as the server describes it.
    struct Source {
        std::uint32_t index = 0;
        std::string name;
        std::string description;
        bool isMonitor = false;
        double sampleRate = 0;
        std::uint32_t channels = 0;
        // The "device.bus" property ("usb", "bluetooth", "pci"), or empty.
        std::string bus;
        // The "device.api" property ("alsa", "bluez"), or empty.
        std::string api;
    };

    explicit PulseAudioConnection(std::chrono::milliseconds answerTimeout = defaultAnswerTimeout);
    ~PulseAudioConnection();
    PulseAudioConnection(const PulseAudioConnection&) = delete;
    PulseAudioConnection& operator=(const PulseAudioConnection&) = delete;

    // Connects when not connected; false when the server cannot be reached or refuses.
    bool ensureConnected();
    // The server's description of why the last connection attempt failed.
    std::string lastError() const;

    // Every source in the server's order; absent when the query fails.
    std::optional<std::vector<Source>> sources();
    std::optional<Source> source(const std::string& name);
    // The default source's name; absent when there is none or the query fails.
    std::optional<std::string> defaultSourceName();

    // The event thread's lock: held while creating or touching streams of this connection;
    // callbacks of those streams run with it held.
    class Lock {
    public:
        explicit Lock(PulseAudioConnection& connection);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pa_threaded_mainloop* mainloop_;
        bool locked_;
    };

    pa_threaded_mainloop* mainloop() const { return mainloop_; }
    // The connected context; only with the lock held, after `ensureConnected()`.
    pa_context* context() const { return context_; }
    // Wakes whoever waits on the event thread; called by stream callbacks.
    void signal();
    // Waits for a signal; only with the lock held.
    void wait();
    // Whether the context is still usable; only with the lock held.
    bool isReady() const;

    // The limit of one wait for the server, from its making to its end; made and ended with
    // the lock held. Once it has passed, the waiter is woken and `passed()` is true.
    class AnswerDeadline {
    public:
        explicit AnswerDeadline(PulseAudioConnection& connection);
        ~AnswerDeadline();
        AnswerDeadline(const AnswerDeadline&) = delete;
        AnswerDeadline& operator=(const AnswerDeadline&) = delete;
        bool passed() const { return passed_; }

    private:
        PulseAudioConnection& connection_;
        pa_time_event* event_ = nullptr;
        bool passed_ = false;
    };
    // The text for a step the server never answered.
    std::string noAnswerDescription() const;
    // Drops a connection whose server stopped answering; only with the lock held.
    void abandonLocked();

private:
    void disconnectLocked();
    // Runs `operation` to its end with the lock held; false when the connection broke or the
    // server did not answer first.
    bool await(pa_operation* operation);

    std::chrono::milliseconds answerTimeout_;
    pa_threaded_mainloop* mainloop_ = nullptr;
    pa_context* context_ = nullptr;
    std::string lastError_;
    mutable std::mutex errorMutex_;
};

}  // namespace murmurline
