#pragma once

#include "Platform/AudioFiles.h"

namespace murmurline {

// `AudioFiles` on libsndfile. Files named "*.caf" are written as little-endian Core Audio
// Format without a peak chunk, and their header is rewritten after every write, so that a
// reader (or a crash) always finds a file whose frame count matches its data.
class SndfileAudioFiles final : public AudioFiles {
public:
    std::unique_ptr<AudioFileWriter> createForWriting(const std::filesystem::path& path,
                                                      const AudioFormat& format) override;
    std::unique_ptr<AudioFileWriter> createPrivately(const std::filesystem::path& path,
                                                     const AudioFormat& format) override;
    std::unique_ptr<AudioFileReader> openForReading(const std::filesystem::path& path) override;
};

}  // namespace murmurline
