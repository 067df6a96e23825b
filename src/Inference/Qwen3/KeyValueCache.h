#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace murmurline {

class ComputePool;

// An allocator whose growing leaves elements uninitialised: the cache writes every element
// it grows by before anything reads it, and zeroing a prompt's worth first would touch each
// fresh page twice.
template <typename T>
struct UninitializedAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    UninitializedAllocator() = default;
    template <typename U>
    UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
    template <typename U>
    void construct(U* at) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(at)) U;
    }
    template <typename U, typename... Arguments>
    void construct(U* at, Arguments&&... arguments) {
        ::new (static_cast<void*>(at)) U(std::forward<Arguments>(arguments)...);
    }
};

// The keys and values of every attention layer for the tokens a model has seen, so that a
// step computes attention for its new tokens only. Each layer reports its length; trimming
// drops the newest tokens, so a prompt that shares a prefix with the previous one reuses it.
class KeyValueCache {
public:
    // Per token and layer: `keyValueHeads` heads of `headDim` floats, for keys and for values.
    KeyValueCache(std::size_t layerCount, std::size_t keyValueHeads, std::size_t headDim);

    // Each head's keys and values are contiguous, [token][dim]: attention streams one head's
    // rows at a time, and rows of all heads interleaved would put every row on a page of its own.
    // They are kept as IEEE half floats: at decode the cache is read whole for every token, and
    // half the bytes is nearly half the time, for a rounding (2^-11 relative) far below what
    // the 4-bit weights and 8-bit activations already cost.
    using HeadRows = std::vector<std::uint16_t, UninitializedAllocator<std::uint16_t>>;
    struct Layer {
        std::vector<HeadRows> keys;    // [head][token][dim]
        std::vector<HeadRows> values;  // [head][token][dim]
        std::size_t length = 0;
    };

    std::size_t layerCount() const noexcept { return layers_.size(); }
    std::size_t tokenWidth() const noexcept { return width_; }
    // The number of tokens cached: every layer's length once a step has finished.
    std::size_t length() const noexcept { return layers_.empty() ? 0 : layers_.front().length; }
    std::size_t layerLength(std::size_t layer) const { return layers_.at(layer).length; }

    // Drops the newest `count` tokens (all of them when fewer are cached); returns how many
    // were dropped.
    std::size_t trim(std::size_t count) noexcept;
    // Keeps the first `length` tokens.
    void truncate(std::size_t length) noexcept;
    // Drops the newest `count` tokens of one layer; a step needs every layer at one length
    // again. Returns how many were dropped.
    std::size_t trimLayer(std::size_t layer, std::size_t count) noexcept;
    // Whether every layer holds the same number of tokens.
    bool isUniform() const noexcept;

    Layer& layer(std::size_t index) noexcept { return layers_[index]; }
    const Layer& layer(std::size_t index) const noexcept { return layers_[index]; }
    // Appends `count` tokens' keys and values, each `count × tokenWidth()` floats laid out
    // [token][head][dim]. A prompt's tokens are converted on the pool's threads.
    void append(ComputePool& pool, std::size_t layer, const float* keys, const float* values,
                std::size_t count);
    std::size_t memoryBytes() const noexcept;

private:
    std::vector<Layer> layers_;
    std::size_t headDim_;
    std::size_t width_;
};

}  // namespace murmurline
