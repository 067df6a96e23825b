#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "Platform/AudioFiles.h"

namespace murmurline {

// Audio files kept in memory. Creating one also leaves an empty file on disk at its path,
// so that tests can see whether the capture deleted it. Single-threaded.
class FakeAudioFiles final : public AudioFiles {
public:
    struct File {
        AudioFormat format;
        std::vector<std::vector<float>> channels;
        bool open = true;
        bool createdPrivately = false;
        std::int64_t frames() const { return channels.empty() ? 0 : std::ssize(channels[0]); }
    };

    std::unique_ptr<AudioFileWriter> createForWriting(const std::filesystem::path& path,
                                                      const AudioFormat& format) override;
    // As `createForWriting`, but the file on disk is made exclusively with mode 0600, as the
    // real files are.
    std::unique_ptr<AudioFileWriter> createPrivately(const std::filesystem::path& path,
                                                     const AudioFormat& format) override;
    std::unique_ptr<AudioFileReader> openForReading(const std::filesystem::path& path) override;

    // Puts a file in place for reading.
    void add(const std::filesystem::path& path, File file);
    std::shared_ptr<File> file(const std::filesystem::path& path) const;

    bool failCreation = false;
    // Writes fail once the file holds this many frames.
    std::optional<std::int64_t> writeLimit;
    // Reads fail.
    bool failReads = false;

private:
    std::map<std::filesystem::path, std::shared_ptr<File>> files_;
};

}  // namespace murmurline
