// A Qwen3 config.json as the hub serves it.
#include "FuzzInput.h"
#include "Inference/Core/InferenceError.h"
#include "Inference/Qwen3/Qwen3Config.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace murmurline;
    try {
        const auto config = Qwen3Config::parse(fuzz::text(data, size), "config.json");
        // What the loader goes on to rely on.
        if (config.queryHeads == 0 || config.keyValueHeads == 0 || config.queryHeads % config.keyValueHeads != 0 ||
            (config.queryHeads * config.headDim) % 128 != 0)
            std::abort();
    } catch (const InferenceError&) {
    }
    return 0;
}
