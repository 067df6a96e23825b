#pragma once

#include <filesystem>
#include <memory>

#include "Platform/AudioFileReader.h"
#include "Platform/AudioFileWriter.h"
#include "Platform/AudioFormat.h"

namespace murmurline {

// Where audio files are created and opened.
class AudioFiles {
public:
    virtual ~AudioFiles() = default;
    // Creates (or replaces) the file at `path` in the container its extension names ("caf":
    // Core Audio Format), holding samples in `format`; throws `AudioFileWriter::Error`.
    virtual std::unique_ptr<AudioFileWriter> createForWriting(const std::filesystem::path& path,
                                                              const AudioFormat& format) = 0;
    // Creates a new file at `path` as `createForWriting` does, readable and writable by the
    // user alone from its first moment; throws `AudioFileWriter::Error` when anything (a
    // file, a link) is there already, so that nobody can have the recording written into a
    // file of theirs.
    virtual std::unique_ptr<AudioFileWriter> createPrivately(const std::filesystem::path& path,
                                                             const AudioFormat& format) = 0;
    // Opens an existing file; throws `AudioFileReader::Error`.
    virtual std::unique_ptr<AudioFileReader> openForReading(
        const std::filesystem::path& path) = 0;
};

}  // namespace murmurline
