#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace murmurline {

// Sample-rate conversion of mono 32-bit float audio: the speech engine's resampler (anything
// to 16 kHz before recognition) and the capture's converter (the device's rate to the
// recording's).
//
// Frame counts are exact: converting n frames from rate a to rate b yields round(n * b / a)
// frames, both one-shot and summed over a stream once it is flushed. Equal rates pass the
// samples through unchanged. Failures (a rate that is not positive and finite, a converter the
// library refuses) throw `MurmurlineError::audioConversionFailed`.
class Resampler {
public:
    // A conversion fed in pieces as they arrive. Not thread-safe: one producer at a time.
    class Stream {
    public:
        virtual ~Stream() = default;
        // Converts the next piece; returns the frames that are ready, which lag the input by
        // the filter's delay. Never blocks.
        virtual std::vector<float> process(std::span<const float> samples) = 0;
        // Ends the input and returns the remaining frames, so that the stream's total output
        // is exact. A stream is not fed again after it is flushed.
        virtual std::vector<float> flush() = 0;
    };

    virtual ~Resampler() = default;

    virtual std::vector<float> resample(std::span<const float> samples, double inputRate,
                                        double outputRate) const = 0;
    virtual std::unique_ptr<Stream> makeStream(double inputRate, double outputRate) const = 0;

    // The exact output length for `inputFrames` frames.
    static std::size_t outputFrameCount(std::size_t inputFrames, double inputRate,
                                        double outputRate);
};

}  // namespace murmurline
