#include "Platform/Linux/SndfileAudioFiles.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "Support/TemporaryFolder.h"

namespace murmurline {
namespace {

AudioPCMBuffer monoBuffer(const std::vector<float>& samples) {
    AudioPCMBuffer buffer(AudioFormat::captureFormat(), static_cast<std::uint32_t>(samples.size()));
    std::copy(samples.begin(), samples.end(), buffer.floatChannelData(0).begin());
    buffer.setFrameLength(static_cast<std::uint32_t>(samples.size()));
    return buffer;
}

std::vector<float> readAll(AudioFileReader& reader) {
    AudioPCMBuffer buffer(reader.processingFormat(), static_cast<std::uint32_t>(reader.length()));
    reader.read(buffer);
    const auto plane = buffer.floatChannelData(0);
    return {plane.begin(), plane.begin() + buffer.frameLength()};
}

std::string fileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(SndfileAudioFiles, RecordingReadsBackExactlyAndStaysReadableWhileWritten) {
    TemporaryFolder folder;
    const auto path = folder.path() / "take.caf";
    SndfileAudioFiles files;
    std::mt19937 random(7);
    std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
    std::vector<float> written;

    auto writer = files.createForWriting(path, AudioFormat::captureFormat());
    for (int piece = 0; piece < 5; ++piece) {
        std::vector<float> samples(1000 + piece * 37);
        for (float& s : samples) s = sample(random);
        writer->write(monoBuffer(samples));
        written.insert(written.end(), samples.begin(), samples.end());

        // Another reader, while the writer still holds the file, sees every frame so far.
        const auto reader = files.openForReading(path);
        EXPECT_EQ(reader->length(), static_cast<std::int64_t>(written.size()));
        EXPECT_EQ(writer->length(), static_cast<std::int64_t>(written.size()));
    }
    writer.reset();

    const auto reader = files.openForReading(path);
    EXPECT_EQ(reader->processingFormat(), AudioFormat::captureFormat());
    EXPECT_EQ(readAll(*reader), written);
}

TEST(SndfileAudioFiles, CafIsLittleEndianFloatWithoutPeakChunk) {
    TemporaryFolder folder;
    const auto path = folder.path() / "take.caf";
    SndfileAudioFiles files;
    files.createForWriting(path, AudioFormat::captureFormat())->write(monoBuffer({0.5f, -0.25f}));

    const std::string bytes = fileBytes(path);
    ASSERT_EQ(bytes.substr(0, 4), "caff");
    EXPECT_EQ(bytes.find("peak"), std::string::npos);
    const auto desc = bytes.find("desc");
    ASSERT_NE(desc, std::string::npos);
    // desc: size (8), rate (8), format id (4), flags (4), bytes/packet, frames/packet,
    // channels/frame, bits/channel (4 each), all big-endian.
    const auto field = [&](std::size_t offset) {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i)
            value = (value << 8) | static_cast<unsigned char>(bytes[desc + 12 + offset + i]);
        return value;
    };
    EXPECT_EQ(bytes.substr(desc + 20, 4), "lpcm");
    const std::uint32_t flags = field(12);
    EXPECT_TRUE(flags & 1u) << "float";
    EXPECT_TRUE(flags & 2u) << "little-endian";
    EXPECT_EQ(field(24), 1u) << "channels";
    EXPECT_EQ(field(28), 32u) << "bits";
    // The samples themselves, little-endian, at the end of the file.
    const float half = 0.5f;
    EXPECT_EQ(bytes.substr(bytes.size() - 8, 4), std::string(reinterpret_cast<const char*>(&half), 4));
}

TEST(SndfileAudioFiles, StereoFileReadsBackAsPlanes) {
    TemporaryFolder folder;
    const auto path = folder.path() / "stereo.caf";
    SndfileAudioFiles files;
    const AudioFormat interleavedStereo{AudioFormat::CommonFormat::pcmFloat32, 48000, 2, true};
    AudioPCMBuffer buffer(interleavedStereo, 3);
    const float frames[] = {0.1f, -0.1f, 0.2f, -0.2f, 0.3f, -0.3f};
    std::copy(std::begin(frames), std::end(frames), buffer.floatChannelData(0).begin());
    buffer.setFrameLength(3);
    files.createForWriting(path, interleavedStereo)->write(buffer);

    const auto reader = files.openForReading(path);
    const AudioFormat planar{AudioFormat::CommonFormat::pcmFloat32, 48000, 2, false};
    ASSERT_EQ(reader->processingFormat(), planar);
    AudioPCMBuffer back(planar, 8);
    reader->read(back);
    ASSERT_EQ(back.frameLength(), 3u);
    EXPECT_EQ(std::vector<float>(back.floatChannelData(0).begin(), back.floatChannelData(0).begin() + 3),
              (std::vector<float>{0.1f, 0.2f, 0.3f}));
    EXPECT_EQ(std::vector<float>(back.floatChannelData(1).begin(), back.floatChannelData(1).begin() + 3),
              (std::vector<float>{-0.1f, -0.2f, -0.3f}));
}

TEST(SndfileAudioFiles, FailuresCarryTheSystemsDescription) {
    TemporaryFolder folder;
    SndfileAudioFiles files;
    EXPECT_THROW(files.openForReading(folder.path() / "missing.caf"), AudioFileReader::Error);
    {
        std::ofstream(folder.path() / "garbage.caf") << "not audio at all";
    }
    EXPECT_THROW(files.openForReading(folder.path() / "garbage.caf"), AudioFileReader::Error);
    EXPECT_THROW(files.createForWriting(folder.path() / "no" / "such" / "folder.caf",
                                        AudioFormat::captureFormat()),
                 AudioFileWriter::Error);
}

TEST(SndfileAudioFiles, FullDiskFailsTheWrite) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    // A symlink keeps the extension that picks the container while writes hit a full device.
    TemporaryFolder folder;
    const auto path = folder.path() / "full.caf";
    std::filesystem::create_symlink("/dev/full", path);
    SndfileAudioFiles files;
    bool failed = false;
    try {
        auto writer = files.createForWriting(path, AudioFormat::captureFormat());
        writer->write(monoBuffer(std::vector<float>(16000, 0.5f)));
    } catch (const AudioFileWriter::Error&) {
        failed = true;
    }
    EXPECT_TRUE(failed);
}

// A recording is the user's alone from its first byte, and is never written into whatever
// someone else put at its path beforehand.
TEST(SndfileAudioFiles, PrivateFilesAreTheUsersAloneAndNeverReplaceAnything) {
    TemporaryFolder folder;
    SndfileAudioFiles files;
    const mode_t previousMask = ::umask(0);
    const auto path = folder.path() / "take.caf";
    auto writer = files.createPrivately(path, AudioFormat::captureFormat());
    ::umask(previousMask);
    EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms(0600));
    writer->write(monoBuffer({0.5f, -0.25f}));
    writer.reset();
    EXPECT_EQ(readAll(*files.openForReading(path)), (std::vector<float>{0.5f, -0.25f}));

    const auto target = folder.path() / "someone-elses.caf";
    {
        std::ofstream(target) << "theirs";
    }
    const struct {
        const char* name;
        std::function<void(const std::filesystem::path&)> place;
    } cases[] = {
        {"a file", [&](const std::filesystem::path& at) { std::ofstream(at) << "theirs"; }},
        {"a link to a file", [&](const std::filesystem::path& at) { std::filesystem::create_symlink(target, at); }},
        {"a dangling link",
         [&](const std::filesystem::path& at) { std::filesystem::create_symlink(folder.path() / "nowhere.caf", at); }},
    };
    for (const auto& c : cases) {
        const auto at = folder.path() / (std::string(c.name) + ".caf");
        c.place(at);
        EXPECT_THROW(files.createPrivately(at, AudioFormat::captureFormat()), AudioFileWriter::Error) << c.name;
    }
    EXPECT_EQ(fileBytes(target), "theirs");
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "nowhere.caf"));
}

}  // namespace
}  // namespace murmurline
