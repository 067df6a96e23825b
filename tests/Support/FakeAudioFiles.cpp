#include "Support/FakeAudioFiles.h"

#include <algorithm>
#include <fstream>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace murmurline {
namespace {

class Writer final : public AudioFileWriter {
public:
    Writer(std::shared_ptr<FakeAudioFiles::File> file, const FakeAudioFiles& files)
        : file_(std::move(file)), files_(files) {}
    ~Writer() override { file_->open = false; }

    void write(const AudioPCMBuffer& buffer) override {
        if (files_.writeLimit && file_->frames() + buffer.frameLength() > *files_.writeLimit)
            throw Error("No space left on device");
        const std::uint32_t channels = buffer.format().channelCount;
        for (std::uint32_t c = 0; c < channels; ++c) {
            for (std::uint32_t k = 0; k < buffer.frameLength(); ++k) {
                const float sample = buffer.format().interleaved
                                         ? buffer.floatChannelData(0)[k * channels + c]
                                         : buffer.floatChannelData(c)[k];
                file_->channels[c].push_back(sample);
            }
        }
    }
    std::int64_t length() const override { return file_->frames(); }

private:
    std::shared_ptr<FakeAudioFiles::File> file_;
    const FakeAudioFiles& files_;
};

class Reader final : public AudioFileReader {
public:
    Reader(std::shared_ptr<FakeAudioFiles::File> file, bool failReads)
        : file_(std::move(file)), failReads_(failReads) {}

    AudioFormat processingFormat() const override {
        AudioFormat format = file_->format;
        format.interleaved = false;
        return format;
    }
    std::int64_t length() const override { return file_->frames(); }
    void read(AudioPCMBuffer& buffer) override {
        if (failReads_) throw Error("read failed");
        const auto frames = static_cast<std::uint32_t>(
            std::min<std::int64_t>(buffer.frameCapacity(), file_->frames() - position_));
        for (std::uint32_t c = 0; c < file_->format.channelCount; ++c) {
            auto plane = buffer.floatChannelData(c);
            std::copy_n(file_->channels[c].begin() + position_, frames, plane.begin());
        }
        position_ += frames;
        buffer.setFrameLength(frames);
    }

private:
    std::shared_ptr<FakeAudioFiles::File> file_;
    bool failReads_;
    std::int64_t position_ = 0;
};

}  // namespace

std::unique_ptr<AudioFileWriter> FakeAudioFiles::createForWriting(const std::filesystem::path& path,
                                                                  const AudioFormat& format) {
    if (failCreation) throw AudioFileWriter::Error("Permission denied");
    auto file = std::make_shared<File>();
    file->format = format;
    file->channels.resize(format.channelCount);
    files_[path] = file;
    std::ofstream{path};
    return std::make_unique<Writer>(file, *this);
}

std::unique_ptr<AudioFileWriter> FakeAudioFiles::createPrivately(const std::filesystem::path& path,
                                                                 const AudioFormat& format) {
    if (failCreation) throw AudioFileWriter::Error("Permission denied");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw AudioFileWriter::Error(std::strerror(errno));
    ::close(fd);
    auto file = std::make_shared<File>();
    file->format = format;
    file->channels.resize(format.channelCount);
    file->createdPrivately = true;
    files_[path] = file;
    return std::make_unique<Writer>(file, *this);
}

std::unique_ptr<AudioFileReader> FakeAudioFiles::openForReading(const std::filesystem::path& path) {
    const auto found = files_.find(path);
    if (found == files_.end()) throw AudioFileReader::Error("No such file or directory");
    return std::make_unique<Reader>(found->second, failReads);
}

void FakeAudioFiles::add(const std::filesystem::path& path, File file) {
    files_[path] = std::make_shared<File>(std::move(file));
}

std::shared_ptr<FakeAudioFiles::File> FakeAudioFiles::file(const std::filesystem::path& path) const {
    const auto found = files_.find(path);
    return found == files_.end() ? nullptr : found->second;
}

}  // namespace murmurline
