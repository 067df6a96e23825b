#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "Platform/AudioFormat.h"
#include "Platform/AudioPCMBuffer.h"
#include "Platform/Resampler.h"

namespace murmurline {

// Turns the device's buffers (32-bit float at the device's rate and channel count) into the
// capture format: channels averaged to one, the rate converted to 16,000 Hz. The conversion
// keeps its filter state from buffer to buffer, so a recording cut into buffers converts
// exactly as it would whole. Used on the capture's audio queue only.
class CaptureFormatConverter {
public:
    explicit CaptureFormatConverter(const Resampler& resampler);

    // The buffer in the capture format; none for a buffer that holds no usable float audio
    // (another sample type, no frames, no channels, no rate) and while the filter is still
    // filling. A buffer in a new format first drains the previous conversion.
    std::optional<AudioPCMBuffer> convert(const AudioPCMBuffer& buffer);
    // Ends the input: what the filter still holds.
    std::optional<AudioPCMBuffer> flush();

private:
    static std::optional<AudioPCMBuffer> asBuffer(std::vector<float> samples);

    const Resampler& resampler_;
    std::optional<AudioFormat> inputFormat_;
    std::unique_ptr<Resampler::Stream> stream_;
    std::vector<float> mono_;
};

}  // namespace murmurline
