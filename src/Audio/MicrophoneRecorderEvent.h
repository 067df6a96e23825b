#pragma once

#include <string>
#include <variant>

namespace murmurline {

// What a recording's capture reports to the dictation controller, on the main thread.
// Compared by case and values.
struct MicrophoneRecorderEvent {
    // The first successful start of a recording.
    struct Started {
        std::string device;
        double sampleRate = 0;
        int channels = 0;
        int attempt = 0;
        friend bool operator==(const Started&, const Started&) = default;
    };
    // Seconds from the creation of the capture to its first accepted buffer; once per
    // recording.
    struct FirstBuffer {
        double latency = 0;
        friend bool operator==(const FirstBuffer&, const FirstBuffer&) = default;
    };
    // A successful restart after a rebuild, with the rebuild count.
    struct Recovered {
        int rebuild = 0;
        friend bool operator==(const Recovered&, const Recovered&) = default;
    };
    // The capture gave up; the message is shown to the user. Once per recording.
    struct Failed {
        std::string message;
        friend bool operator==(const Failed&, const Failed&) = default;
    };

    std::variant<Started, FirstBuffer, Recovered, Failed> value;

    static MicrophoneRecorderEvent started(std::string device, double sampleRate, int channels,
                                           int attempt) {
        return {Started{std::move(device), sampleRate, channels, attempt}};
    }
    static MicrophoneRecorderEvent firstBuffer(double latency) { return {FirstBuffer{latency}}; }
    static MicrophoneRecorderEvent recovered(int rebuild) { return {Recovered{rebuild}}; }
    static MicrophoneRecorderEvent failed(std::string message) {
        return {Failed{std::move(message)}};
    }

    bool isFailed() const { return std::holds_alternative<Failed>(value); }

    friend bool operator==(const MicrophoneRecorderEvent&, const MicrophoneRecorderEvent&) = default;
};

}  // namespace murmurline
