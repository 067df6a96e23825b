#include "Inference/Qwen3/KeyValueCache.h"

#include <algorithm>

namespace murmurline {

KeyValueCache::KeyValueCache(std::size_t layerCount, std::size_t keyValueHeads,
                             std::size_t headDim)
    : layers_(layerCount), width_(keyValueHeads * headDim) {}

std::size_t KeyValueCache::trim(std::size_t count) noexcept {
    const std::size_t dropped = std::min(count, length());
    truncate(length() - dropped);
    return dropped;
}

void KeyValueCache::truncate(std::size_t length) noexcept {
    for (auto& layer : layers_) {
        layer.length = std::min(layer.length, length);
        // The storage stays allocated for the tokens that will replace the dropped ones.
        layer.keys.resize(layer.length * width_);
        layer.values.resize(layer.length * width_);
    }
}

void KeyValueCache::append(std::size_t index, const float* keys, const float* values,
                           std::size_t count) {
    auto& layer = layers_[index];
    layer.keys.insert(layer.keys.end(), keys, keys + count * width_);
    layer.values.insert(layer.values.end(), values, values + count * width_);
    layer.length += count;
}

std::size_t KeyValueCache::memoryBytes() const noexcept {
    std::size_t bytes = 0;
    for (const auto& layer : layers_)
        bytes += (layer.keys.capacity() + layer.values.capacity()) * sizeof(float);
    return bytes;
}

}  // namespace murmurline
