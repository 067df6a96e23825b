// A safetensors file as the hub serves it: the header is foreign JSON, the offsets foreign numbers.
#include "FuzzInput.h"
#include "Inference/Core/InferenceError.h"
#include "Inference/Core/SafetensorsFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace murmurline;
    try {
        const auto file = SafetensorsFile::open(fuzz::inputFile(data, size, "model.safetensors"));
        // Every tensor the header accepted must lie inside the mapping.
        std::size_t sum = 0;
        for (const auto& name : file.tensorNames())
            for (const auto byte : file.tensor(name).bytes) sum += std::to_integer<std::size_t>(byte);
        (void)sum;
    } catch (const InferenceError&) {
    }
    return 0;
}
