#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Inference/Core/SafetensorsFile.h"
#include "Inference/Qwen3/QuantizedMatrix.h"
#include "Inference/Qwen3/Qwen3Config.h"

namespace murmurline {

// The tensors of a Qwen3 checkpoint folder ("config.json" and "model.safetensors", or the
// shards a "model.safetensors.index.json" lists), checked against the configuration when
// loaded: a missing tensor, a wrong shape or type, or a file cut short fails here with the
// file and tensor named. Quantized matrices point into the mapped files; only the small norm
// vectors are converted to float.
class Qwen3Weights {
public:
    struct Layer {
        std::vector<float> inputNorm;
        QuantizedMatrix queryProjection, keyProjection, valueProjection, outputProjection;
        std::vector<float> queryNorm, keyNorm;
        std::vector<float> postAttentionNorm;
        QuantizedMatrix gateProjection, upProjection, downProjection;
    };

    // `progress` receives the fraction of files opened, from 0 to 1.
    static std::unique_ptr<Qwen3Weights> load(const std::filesystem::path& folder,
                                              const std::function<void(double)>& progress = {});

    const Qwen3Config& config() const noexcept { return config_; }
    const QuantizedMatrix& embeddings() const noexcept { return embeddings_; }
    // The output projection: the embeddings themselves when the configuration ties them.
    const QuantizedMatrix& outputProjection() const noexcept { return outputProjection_; }
    const std::vector<Layer>& layers() const noexcept { return layers_; }
    const std::vector<float>& finalNorm() const noexcept { return finalNorm_; }
    // Bytes of quantized weights a single-token step reads.
    std::size_t bytesReadPerToken() const noexcept;

private:
    Qwen3Weights() = default;
    const TensorView& tensor(const std::string& name) const;
    QuantizedMatrix quantized(const std::string& prefix, std::size_t rows, std::size_t cols) const;
    std::vector<float> vector(const std::string& name, std::size_t size) const;

    std::filesystem::path folder_;
    Qwen3Config config_;
    std::vector<SafetensorsFile> files_;
    QuantizedMatrix embeddings_;
    QuantizedMatrix outputProjection_;
    std::vector<Layer> layers_;
    std::vector<float> finalNorm_;
};

}  // namespace murmurline
