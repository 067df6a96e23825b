#include "Platform/AudioPCMBuffer.h"

#include <gtest/gtest.h>

namespace murmurline {
namespace {

using CommonFormat = AudioFormat::CommonFormat;

TEST(AudioPCMBuffer, PlanesFollowTheLayout) {
    const struct {
        AudioFormat format;
        std::uint32_t planes;
        std::size_t planeSize;
        bool floats;
    } cases[] = {
        {{CommonFormat::pcmFloat32, 48000, 2, true}, 1, 20, true},
        {{CommonFormat::pcmFloat32, 48000, 2, false}, 2, 10, true},
        {AudioFormat::captureFormat(), 1, 10, true},
        {{CommonFormat::pcmInt16, 16000, 2, true}, 1, 20, false},
        {{CommonFormat::pcmFloat32, 0, 0, false}, 0, 0, false},
    };
    for (const auto& c : cases) {
        AudioPCMBuffer buffer(c.format, 10);
        EXPECT_EQ(buffer.hasFloatChannelData(), c.floats);
        for (std::uint32_t p = 0; p < c.planes; ++p) {
            EXPECT_EQ(buffer.floatChannelData(p).size(), c.floats ? c.planeSize : 0u);
            EXPECT_EQ(buffer.int16ChannelData(p).size(), c.floats ? 0u : c.planeSize);
        }
        EXPECT_TRUE(buffer.floatChannelData(c.planes).empty());
    }
}

TEST(AudioPCMBuffer, PlanesAreDistinctAndFrameLengthIsBounded) {
    AudioPCMBuffer buffer({CommonFormat::pcmFloat32, 44100, 2, false}, 4);
    buffer.floatChannelData(0)[3] = 1.0f;
    buffer.floatChannelData(1)[0] = -1.0f;
    EXPECT_EQ(buffer.floatChannelData(0)[0], 0.0f);
    EXPECT_EQ(buffer.floatChannelData(1)[3], 0.0f);
    EXPECT_EQ(buffer.frameLength(), 0u);
    buffer.setFrameLength(9);
    EXPECT_EQ(buffer.frameLength(), 4u);
}

}  // namespace
}  // namespace murmurline
