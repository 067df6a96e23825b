#include "Audio/AudioSampleLoader.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "Models/MurmurlineError.h"

namespace murmurline {

std::vector<float> AudioSampleLoader::loadMono16k(AudioFiles& files, const Resampler& resampler,
                                                  const std::filesystem::path& fileURL) {
    const auto reader = files.openForReading(fileURL);
    const std::int64_t length = reader->length();
    if (length < 1) throw MurmurlineError::emptyRecording();
    constexpr auto frameLimit = static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max());
    if (length > frameLimit) throw MurmurlineError::recordingTooLong();

    const AudioFormat format = reader->processingFormat();
    if (!format.isValid()) throw MurmurlineError::audioConversionFailed();
    constexpr double outputRate = 16000;
    // In 64 bits: near the frame limit a low-rate file converts to more frames than a 32-bit
    // count holds, and that is checked before anything is allocated.
    const std::uint64_t outputFrames = Resampler::outputFrameCount(
        static_cast<std::size_t>(length), format.sampleRate, outputRate);
    if (outputFrames > static_cast<std::uint64_t>(frameLimit))
        throw MurmurlineError::recordingTooLong();

    AudioPCMBuffer buffer(format, static_cast<std::uint32_t>(length));
    reader->read(buffer);
    const std::uint32_t frames = buffer.frameLength();
    if (frames == 0) throw MurmurlineError::emptyRecording();

    std::vector<float> mono(frames, 0.0f);
    const std::uint32_t channels = format.channelCount;
    if (channels == 1) {
        const auto plane = buffer.floatChannelData(0);
        std::copy_n(plane.begin(), frames, mono.begin());
    } else {
        const float factor = 1.0f / static_cast<float>(channels);
        for (std::uint32_t c = 0; c < channels; ++c) {
            const auto plane = buffer.floatChannelData(c);
            for (std::uint32_t k = 0; k < frames; ++k) mono[k] += plane[k] * factor;
        }
    }
    if (format.sampleRate == outputRate) return mono;
    return resampler.resample(mono, format.sampleRate, outputRate);
}

std::vector<float> AudioSampleLoader::loadMono16k(AudioFiles& files, const Resampler& resampler,
                                                  const AudioRecording& recording) {
    if (recording.fileError) throw MurmurlineError::microphoneUnavailable(*recording.fileError);
    return loadMono16k(files, resampler, recording.fileURL);
}

}  // namespace murmurline
