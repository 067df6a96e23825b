#include "Platform/Resampler.h"

#include <cmath>

namespace murmurline {

std::size_t Resampler::outputFrameCount(std::size_t inputFrames, double inputRate,
                                        double outputRate) {
    if (inputRate == outputRate) return inputFrames;
    // long double keeps the product exact for any frame count a recording can reach.
    const long double frames =
        static_cast<long double>(inputFrames) * outputRate / static_cast<long double>(inputRate);
    return static_cast<std::size_t>(std::llround(frames));
}

}  // namespace murmurline
