#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace murmurline {

// The model's own configuration as the published conversion ships it in config.json: the
// preprocessor, encoder, prediction network, joint network and decoding sections of the
// training configuration. Defaults are those of Parakeet TDT 0.6B v3, so a key missing from
// the file means the published value.
struct ParakeetConfig {
    struct Preprocessor {
        int sampleRate = 16000;
        double windowSize = 0.025;    // seconds
        double windowStride = 0.01;   // seconds
        int nFft = 512;
        int features = 128;
        std::string window = "hann";
        std::string normalize = "per_feature";
        double preemphasis = 0.97;
        double magnitudePower = 2.0;
        double logZeroGuard = 1.0 / 16777216.0;  // 2^-24, added before the log

        int windowLength() const { return static_cast<int>(windowSize * sampleRate + 0.5); }
        int hopLength() const { return static_cast<int>(windowStride * sampleRate + 0.5); }
    };

    struct Encoder {
        int featIn = 128;
        int layers = 24;
        int dModel = 1024;
        int heads = 8;
        int ffExpansion = 4;
        int subsamplingFactor = 8;
        int subsamplingChannels = 256;
        int convKernelSize = 9;
        int posEmbMaxLen = 5000;
        bool useBias = true;
        bool xscaling = true;

        int headDim() const { return dModel / heads; }
        int ffHidden() const { return dModel * ffExpansion; }
        int subsamplingSteps() const;
        // Frequency bins left after the strided convolutions.
        int subsampledFeatures() const;
        // Encoder frames for a given number of feature frames.
        std::int64_t outputLength(std::int64_t featureFrames) const;
    };

    struct Decoder {
        int vocabSize = 8192;   // without the blank
        int predHidden = 640;
        int predRnnLayers = 2;
    };

    struct Joint {
        int jointHidden = 640;
        std::string activation = "relu";
        int numExtraOutputs = 5;
        std::vector<std::string> vocabulary;
    };

    Preprocessor preprocessor;
    Encoder encoder;
    Decoder decoder;
    Joint joint;
    std::vector<int> durations = {0, 1, 2, 3, 4};
    int maxSymbolsPerFrame = 10;

    int blankId() const { return decoder.vocabSize; }
    int jointOutputs() const { return decoder.vocabSize + 1 + static_cast<int>(durations.size()); }

    // Parses config.json; throws InferenceError when it is not JSON, when a section has
    // the wrong kind of value, or when the sizes contradict each other.
    static ParakeetConfig fromJson(std::string_view text);
};

}  // namespace murmurline
