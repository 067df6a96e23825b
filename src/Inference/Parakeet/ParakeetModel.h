#pragma once

#include <filesystem>
#include <stop_token>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Inference/Parakeet/ParakeetConfig.h"
#include "Inference/Parakeet/ParakeetHalfMatrix.h"
#include "Inference/Parakeet/ParakeetLinear.h"
#include "Inference/Core/ComputePool.h"
#include "Inference/Core/SafetensorsFile.h"

namespace murmurline {

// The weights of Parakeet TDT in the layout of the published safetensors conversion
// (mlx-community/parakeet-tdt-0.6b-v3): config.json and model.safetensors, convolution
// kernels channels-last. With int8 precision the encoder's linear layers come from the
// prepared file encoder-int8.safetensors beside them. Immutable once loaded.
class ParakeetModel {
public:
    enum class Precision { float32, int8 };

    static constexpr const char* configFileName = "config.json";
    static constexpr const char* weightsFileName = "model.safetensors";
    static constexpr const char* quantizedEncoderFileName = "encoder-int8.safetensors";

    struct LayerNorm {
        std::span<const float> weight, bias;
    };

    struct EncoderLayer {
        LayerNorm normFeedForward1, normSelfAttention, normConv, normFeedForward2, normOut;
        ParakeetLinear feedForward1a, feedForward1b, feedForward2a, feedForward2b;
        ParakeetLinear query, key, value, output, position;
        // With int8 weights, the position projection split by its inputs' parity: the even
        // inputs meet the encodings' sines and the odd ones their cosines. A sine is odd in
        // the position and a cosine even, so the projections of the positions from -(T - 1)
        // to T - 1 follow from the sines' and the cosines' projections of 0 to T - 1, at half
        // the products. Not quantized when the layer is float or its width is odd.
        ParakeetLinear positionSines, positionCosines;
        std::vector<float> positionBiasU, positionBiasV;   // heads × headDim
        ParakeetLinear pointwise1, pointwise2;
        std::vector<float> depthwiseWeight;  // kernel × channels (tap-major), batch norm folded in
        std::vector<float> depthwiseBias;    // channels, batch norm folded in
    };

    // 3×3 kernels are kept tap-major (9 × channels) so that the channel loops read them in order.
    struct Subsampling {
        std::vector<float> firstWeight;
        std::span<const float> firstBias;
        struct Step {
            std::vector<float> depthwiseWeight;
            std::span<const float> depthwiseBias;
            ParakeetLinear pointwise;
        };
        std::vector<Step> steps;
        ParakeetLinear out;
    };

    struct LstmLayer {
        std::span<const float> inputWeights, hiddenWeights, bias;  // 4H × H (gates i, f, g, o)
    };

    ParakeetConfig config;
    Precision precision = Precision::float32;
    Subsampling subsampling;
    std::vector<EncoderLayer> layers;
    std::span<const float> embedding;    // (vocab + 1) × predHidden
    std::vector<LstmLayer> lstm;
    ParakeetLinear jointPrediction, jointEncoder, jointOutput;

    // With int8 precision the matrices that decoding reads whole for every symbol (the LSTM's
    // and the joint's prediction and output layers) are also kept as half floats: decoding is
    // bound by reading them, and their rounding, a few parts in ten thousand, is far below
    // what the int8 encoder already changes. Empty with float32 precision.
    struct HalfLstmLayer {
        ParakeetHalfMatrix inputWeights, hiddenWeights;
    };
    std::vector<HalfLstmLayer> lstmHalf;
    ParakeetHalfMatrix jointPredictionHalf, jointOutputHalf;

    // Loads and checks every tensor; throws InferenceError naming the file and tensor at
    // fault (missing, of the wrong type or shape, or cut off by a truncated file). Int8 precision needs the prepared encoder file.
    static std::unique_ptr<ParakeetModel> load(const std::filesystem::path& folder, Precision precision);

    // Quantizes the encoder's linear layers of the folder's float model and writes
    // encoder-int8.safetensors atomically. A stop request ends it between two layers with
    // CancellationError, writing nothing.
    static void writeQuantizedEncoder(const std::filesystem::path& folder, std::stop_token stop = {});

    // The encoder's linear layers by tensor prefix, with their shapes, in file order.
    struct LinearShape {
        std::string name;
        int outputs, inputs;
    };
    static std::vector<LinearShape> encoderLinearShapes(const ParakeetConfig& config);

    // Reads the encoder's weights once through, on `pool`, so that a recognition soon after
    // finds them mapped and as near the processor as they fit, and the pool's threads awake:
    // after the machine has been idle, the first recognition otherwise pays for all of that.
    void warm(ComputePool& pool) const;

private:
    std::unique_ptr<SafetensorsFile> weights_;
    std::unique_ptr<SafetensorsFile> quantizedEncoder_;
};

}  // namespace murmurline
