#pragma once

#include <filesystem>
#include <vector>

#include "Audio/AudioRecording.h"
#include "Platform/AudioFiles.h"
#include "Platform/Resampler.h"

namespace murmurline {

// Reads a recording file back as 16 kHz mono 32-bit float samples for the speech engine.
// Synchronous and blocking; touches no shared state.
struct AudioSampleLoader {
    // Channels are averaged and the rate converted; a file in the capture format comes back
    // unchanged. Throws `MurmurlineError::emptyRecording` for a file without frames,
    // `MurmurlineError::recordingTooLong` for one of 2^32 frames or more (or whose
    // conversion would be), and the file's own `AudioFileReader::Error` when it cannot be
    // opened or read.
    static std::vector<float> loadMono16k(AudioFiles& files, const Resampler& resampler,
                                          const std::filesystem::path& fileURL);
    // The same for a stopped recording; one whose file missed buffers throws
    // `MurmurlineError::microphoneUnavailable` with its `fileError` without reading it.
    static std::vector<float> loadMono16k(AudioFiles& files, const Resampler& resampler,
                                          const AudioRecording& recording);
};

}  // namespace murmurline
