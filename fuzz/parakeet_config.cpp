// A Parakeet config.json as the hub serves it.
#include "FuzzInput.h"
#include "Inference/Core/InferenceError.h"
#include "Inference/Parakeet/ParakeetConfig.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace murmurline;
    try {
        const auto config = ParakeetConfig::fromJson(fuzz::text(data, size));
        // The derived sizes the model is built from.
        if (config.preprocessor.windowLength() <= 0 || config.preprocessor.hopLength() <= 0 ||
            config.encoder.headDim() <= 0 || config.encoder.ffHidden() <= 0 || config.jointOutputs() <= 0)
            std::abort();
        (void)config.encoder.subsampledFeatures();
        (void)config.encoder.outputLength(1 << 20);
    } catch (const InferenceError&) {
    }
    return 0;
}
