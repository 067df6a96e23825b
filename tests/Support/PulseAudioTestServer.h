#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Support/Subprocess.h"
#include "Support/TemporaryFolder.h"

namespace murmurline {

// The PulseAudio server that the audio integration tests talk to: the one the test
// services started (PULSE_SERVER), or else a private one that this process starts and stops.
// Every test makes its own sources under unique names, so that tests running in parallel on
// one server never touch each other's devices. A process that links this gets a home and
// XDG folders of its own before its tests run, so no client writes into the user's home.
class PulseAudioTestServer {
public:
    // Reaches the server, starting a private one when none is configured; false (with the
    // reason in `problem()`) when there is none to be had.
    static bool ensureRunning();
    static const std::string& problem();

    // A name no other test in any process uses.
    static std::string uniqueName(const std::string& stem);

    // "pactl …"; throws when it fails. Returns its output.
    static std::string pactl(const std::vector<std::string>& arguments);
};

// A real-time virtual microphone: a null sink with a remap source of its monitor. What is
// played into the sink is what the microphone hears; a silent stream keeps it awake so that
// audio flows from the first moment.
class VirtualMicrophone {
public:
    explicit VirtualMicrophone(const std::string& description, bool keepAwake = true);
    ~VirtualMicrophone();
    VirtualMicrophone(const VirtualMicrophone&) = delete;
    VirtualMicrophone& operator=(const VirtualMicrophone&) = delete;

    // The source's name: the device's unique identifier.
    const std::string& sourceName() const { return source_; }
    const std::string& sinkName() const { return sink_; }
    // Plays a sound file into the microphone at real-time pace and returns when it is done.
    void play(const std::filesystem::path& file);
    // Starts playing in the background.
    std::unique_ptr<Subprocess> startPlaying(const std::filesystem::path& file);
    // Removes the source (as when a microphone is unplugged); the sink stays.
    void removeSource();

private:
    std::string sink_;
    std::string source_;
    std::string sinkModule_;
    std::string sourceModule_;
    std::unique_ptr<Subprocess> keepAwake_;
};

// A source fed from a pipe that nobody writes to: it starts like any microphone and never
// delivers a sample.
class StalledMicrophone {
public:
    explicit StalledMicrophone(const std::string& description);
    ~StalledMicrophone();
    StalledMicrophone(const StalledMicrophone&) = delete;
    StalledMicrophone& operator=(const StalledMicrophone&) = delete;

    const std::string& sourceName() const { return source_; }

private:
    TemporaryFolder folder_;
    std::string source_;
    std::string module_;
};

// flite speech of `text` as a 16-bit WAV file in `folder`; its duration in seconds.
struct SpokenPhrase {
    std::filesystem::path file;
    double duration = 0;
    static SpokenPhrase make(const std::filesystem::path& folder, const std::string& text);
};

}  // namespace murmurline
