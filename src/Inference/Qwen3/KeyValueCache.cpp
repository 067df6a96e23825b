#include "Inference/Qwen3/KeyValueCache.h"

#include <algorithm>

#include "Inference/Core/ComputePool.h"
#include "Inference/Core/HalfFloat.h"

namespace murmurline {

KeyValueCache::KeyValueCache(std::size_t layerCount, std::size_t keyValueHeads,
                             std::size_t headDim)
    : layers_(layerCount), headDim_(headDim), width_(keyValueHeads * headDim) {
    for (auto& layer : layers_) {
        layer.keys.resize(keyValueHeads);
        layer.values.resize(keyValueHeads);
    }
}

std::size_t KeyValueCache::trim(std::size_t count) noexcept {
    const std::size_t dropped = std::min(count, length());
    truncate(length() - dropped);
    return dropped;
}

void KeyValueCache::truncate(std::size_t length) noexcept {
    for (auto& layer : layers_) {
        layer.length = std::min(layer.length, length);
        // The storage stays allocated for the tokens that will replace the dropped ones.
        for (auto& head : layer.keys) head.resize(layer.length * headDim_);
        for (auto& head : layer.values) head.resize(layer.length * headDim_);
    }
}

std::size_t KeyValueCache::trimLayer(std::size_t index, std::size_t count) noexcept {
    auto& layer = layers_[index];
    const std::size_t dropped = std::min(count, layer.length);
    layer.length -= dropped;
    for (auto& head : layer.keys) head.resize(layer.length * headDim_);
    for (auto& head : layer.values) head.resize(layer.length * headDim_);
    return dropped;
}

bool KeyValueCache::isUniform() const noexcept {
    for (const auto& layer : layers_)
        if (layer.length != length()) return false;
    return true;
}

void KeyValueCache::append(ComputePool& pool, std::size_t index, const float* keys,
                           const float* values, std::size_t count) {
    auto& layer = layers_[index];
    const std::size_t heads = layer.keys.size();
    const std::size_t offset = layer.length * headDim_;
    for (std::size_t h = 0; h < heads; ++h) {
        layer.keys[h].resize(offset + count * headDim_);
        layer.values[h].resize(offset + count * headDim_);
    }
    // Item i is head i / 2's keys or values, for every token of the step. A decode step's
    // single token is not worth waking the threads for.
    const auto convert = [&](std::size_t first, std::size_t last) {
        for (std::size_t i = first; i < last; ++i) {
            const float* from = (i % 2 == 0 ? keys : values) + i / 2 * headDim_;
            std::uint16_t* to = (i % 2 == 0 ? layer.keys : layer.values)[i / 2].data() + offset;
            for (std::size_t t = 0; t < count; ++t)
                floatsToHalves(from + t * width_, to + t * headDim_, headDim_);
        }
    };
    if (count < 16) convert(0, 2 * heads);
    else pool.parallelFor(0, 2 * heads, 1, convert);
    layer.length += count;
}

std::size_t KeyValueCache::memoryBytes() const noexcept {
    std::size_t bytes = 0;
    for (const auto& layer : layers_)
        for (std::size_t h = 0; h < layer.keys.size(); ++h)
            bytes += (layer.keys[h].capacity() + layer.values[h].capacity()) * sizeof(std::uint16_t);
    return bytes;
}

}  // namespace murmurline
