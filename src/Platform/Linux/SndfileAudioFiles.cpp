#include "Platform/Linux/SndfileAudioFiles.h"

#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <string>
#include <vector>

namespace murmurline {
namespace {

std::string describe(SNDFILE* file, const std::filesystem::path& path) {
    return std::string(sf_strerror(file)) + " (" + path.string() + ")";
}

int containerFor(const std::filesystem::path& path) {
    std::string extension = path.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (extension == ".caf") return SF_FORMAT_CAF;
    if (extension == ".wav") return SF_FORMAT_WAV;
    return 0;
}

class SndfileWriter final : public AudioFileWriter {
public:
    // `ownedFd`, when given, is the descriptor the file was opened on, closed after it.
    SndfileWriter(SNDFILE* file, AudioFormat format, std::filesystem::path path, int ownedFd = -1)
        : file_(file), format_(format), path_(std::move(path)), ownedFd_(ownedFd) {}
    ~SndfileWriter() override {
        sf_close(file_);
        if (ownedFd_ >= 0) ::close(ownedFd_);
    }
    SndfileWriter(const SndfileWriter&) = delete;
    SndfileWriter& operator=(const SndfileWriter&) = delete;

    void write(const AudioPCMBuffer& buffer) override {
        if (buffer.format().channelCount != format_.channelCount ||
            !buffer.hasFloatChannelData())
            throw Error("buffer does not match the file's format (" + path_.string() + ")");
        const std::uint32_t frames = buffer.frameLength();
        if (frames == 0) return;
        const std::uint32_t channels = format_.channelCount;
        const float* samples = nullptr;
        if (buffer.format().interleaved || channels == 1) {
            samples = buffer.floatChannelData(0).data();
        } else {
            interleaved_.resize(static_cast<std::size_t>(frames) * channels);
            for (std::uint32_t c = 0; c < channels; ++c) {
                const auto plane = buffer.floatChannelData(c);
                for (std::uint32_t k = 0; k < frames; ++k)
                    interleaved_[static_cast<std::size_t>(k) * channels + c] = plane[k];
            }
            samples = interleaved_.data();
        }
        const sf_count_t written = sf_writef_float(file_, samples, frames);
        if (written > 0) length_ += written;
        if (written != static_cast<sf_count_t>(frames)) throw Error(describe(file_, path_));
    }

    std::int64_t length() const override { return length_; }

private:
    SNDFILE* file_;
    AudioFormat format_;
    std::filesystem::path path_;
    int ownedFd_;
    std::int64_t length_ = 0;
    std::vector<float> interleaved_;
};

class SndfileReader final : public AudioFileReader {
public:
    SndfileReader(SNDFILE* file, const SF_INFO& info, std::filesystem::path path)
        : file_(file), info_(info), path_(std::move(path)) {}
    ~SndfileReader() override { sf_close(file_); }
    SndfileReader(const SndfileReader&) = delete;
    SndfileReader& operator=(const SndfileReader&) = delete;

    AudioFormat processingFormat() const override {
        return {AudioFormat::CommonFormat::pcmFloat32, static_cast<double>(info_.samplerate),
                static_cast<std::uint32_t>(info_.channels), false};
    }

    std::int64_t length() const override { return info_.frames; }

    void read(AudioPCMBuffer& buffer) override {
        const std::uint32_t channels = static_cast<std::uint32_t>(info_.channels);
        if (buffer.format().channelCount != channels || !buffer.hasFloatChannelData())
            throw Error("buffer does not match the file's format (" + path_.string() + ")");
        const std::uint32_t capacity = buffer.frameCapacity();
        interleaved_.resize(static_cast<std::size_t>(capacity) * channels);
        const sf_count_t read = sf_readf_float(file_, interleaved_.data(), capacity);
        if (read < 0 || sf_error(file_) != SF_ERR_NO_ERROR) throw Error(describe(file_, path_));
        const auto frames = static_cast<std::uint32_t>(read);
        if (buffer.format().interleaved) {
            std::copy_n(interleaved_.begin(), static_cast<std::size_t>(frames) * channels,
                        buffer.floatChannelData(0).begin());
        } else {
            for (std::uint32_t c = 0; c < channels; ++c) {
                auto plane = buffer.floatChannelData(c);
                for (std::uint32_t k = 0; k < frames; ++k)
                    plane[k] = interleaved_[static_cast<std::size_t>(k) * channels + c];
            }
        }
        buffer.setFrameLength(frames);
    }

private:
    SNDFILE* file_;
    SF_INFO info_;
    std::filesystem::path path_;
    std::vector<float> interleaved_;
};

SF_INFO writingInfo(const std::filesystem::path& path, const AudioFormat& format) {
    const int container = containerFor(path);
    if (container == 0)
        throw AudioFileWriter::Error("unsupported audio file type (" + path.string() + ")");
    if (!format.isValid() || format.commonFormat != AudioFormat::CommonFormat::pcmFloat32)
        throw AudioFileWriter::Error("unsupported sample format (" + path.string() + ")");
    SF_INFO info{};
    info.samplerate = static_cast<int>(format.sampleRate);
    info.channels = static_cast<int>(format.channelCount);
    info.format = container | SF_FORMAT_FLOAT | SF_ENDIAN_LITTLE;
    if (!sf_format_check(&info))
        throw AudioFileWriter::Error("unsupported audio format (" + path.string() + ")");
    return info;
}

std::unique_ptr<AudioFileWriter> writer(SNDFILE* file, const std::filesystem::path& path,
                                        const AudioFormat& format, int ownedFd = -1) {
    sf_command(file, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    sf_command(file, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
    return std::make_unique<SndfileWriter>(file, format, path, ownedFd);
}

}  // namespace

std::unique_ptr<AudioFileWriter> SndfileAudioFiles::createForWriting(
    const std::filesystem::path& path, const AudioFormat& format) {
    SF_INFO info = writingInfo(path, format);
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) throw AudioFileWriter::Error(describe(nullptr, path));
    return writer(file, path, format);
}

std::unique_ptr<AudioFileWriter> SndfileAudioFiles::createPrivately(
    const std::filesystem::path& path, const AudioFormat& format) {
    SF_INFO info = writingInfo(path, format);
    // O_EXCL refuses whatever is at the path, a link included; the mode is the user's alone
    // from the file's first moment (a umask can only narrow it).
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw AudioFileWriter::Error(std::string(std::strerror(errno)) + " (" + path.string() + ")");
    SNDFILE* file = sf_open_fd(fd, SFM_WRITE, &info, SF_FALSE);
    if (file == nullptr) {
        const std::string description = describe(nullptr, path);
        ::close(fd);
        ::unlink(path.c_str());
        throw AudioFileWriter::Error(description);
    }
    return writer(file, path, format, fd);
}

std::unique_ptr<AudioFileReader> SndfileAudioFiles::openForReading(
    const std::filesystem::path& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) throw AudioFileReader::Error(describe(nullptr, path));
    return std::make_unique<SndfileReader>(file, info, path);
}

}  // namespace murmurline
