#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/InputLevelTap.h"

namespace murmurline {

class PulseAudioConnection;
class PulseAudioRecordStream;

// `InputLevelTap` on libpulse: the engine is a record stream of the selected source (the
// default source until one is selected); the tap gets non-interleaved buffers of exactly the
// tap's buffer size, on the connection's event thread.
class PulseAudioInputLevelTap final : public InputLevelTap {
public:
    explicit PulseAudioInputLevelTap(std::shared_ptr<PulseAudioConnection> connection);
    ~PulseAudioInputLevelTap() override;

    bool setCurrentDevice(std::uint32_t objectID) override;
    AudioFormat inputFormat() override;
    void installTap(std::uint32_t bufferSize, TapBlock block) override;
    void removeTap() override;
    void start() override;
    void stop() override;
    void reset() override;

private:
    std::optional<std::string> sourceName();
    void deliver(std::span<const float> interleaved);

    std::shared_ptr<PulseAudioConnection> connection_;
    std::optional<std::string> selectedSource_;
    std::unique_ptr<PulseAudioRecordStream> stream_;
    AudioFormat streamFormat_;
    // Guards the tap, which the event thread reads for every delivery.
    std::mutex tapMutex_;
    TapBlock tap_;
    std::uint32_t bufferSize_ = 0;
    std::vector<float> pending_;
};

}  // namespace murmurline
