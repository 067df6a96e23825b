#pragma once

#include <cstdint>

namespace murmurline {

// The shape of PCM audio: sample type, rate, channel count and channel layout.
struct AudioFormat {
    enum class CommonFormat { pcmFloat32, pcmInt16 };

    CommonFormat commonFormat = CommonFormat::pcmFloat32;
    double sampleRate = 0;
    std::uint32_t channelCount = 0;
    // Interleaved audio keeps all channels in one plane (L0 R0 L1 R1 …); otherwise each
    // channel has its own plane.
    bool interleaved = false;

    // 32-bit float, 16,000 Hz, one channel, non-interleaved: what the microphone is captured
    // and stored in, and what the speech engine reads.
    static AudioFormat captureFormat() {
        return {CommonFormat::pcmFloat32, 16000.0, 1, false};
    }

    // A format that can hold audio at all: a positive rate and at least one channel. An input
    // with no device behind it reports one that is not.
    bool isValid() const { return sampleRate > 0 && channelCount > 0; }

    std::uint32_t planeCount() const { return interleaved ? 1 : channelCount; }

    friend bool operator==(const AudioFormat&, const AudioFormat&) = default;
};

}  // namespace murmurline
