#pragma once

// The typed access of TensorView, kept out of TensorView.h so that the mapping from C++ types
// to tensor types reads in one place.

#include <cstdint>
#include <type_traits>

#include "Inference/Core/TensorView.h"

namespace murmurline {

namespace tensor_detail {
template <typename T>
constexpr bool matches(TensorType type) {
    if constexpr (std::is_same_v<T, float>) return type == TensorType::f32;
    else if constexpr (std::is_same_v<T, std::uint32_t>) return type == TensorType::u32;
    else if constexpr (std::is_same_v<T, std::int32_t>) return type == TensorType::i32;
    else if constexpr (std::is_same_v<T, std::int8_t>) return type == TensorType::i8;
    else if constexpr (std::is_same_v<T, std::uint8_t>) return type == TensorType::u8;
    else if constexpr (std::is_same_v<T, std::int64_t>) return type == TensorType::i64;
    // Half-precision types are read as their raw 16-bit patterns.
    else if constexpr (std::is_same_v<T, std::uint16_t>)
        return type == TensorType::f16 || type == TensorType::bf16;
    else return false;
}
}  // namespace tensor_detail

template <typename T>
std::span<const T> TensorView::as() const {
    checkAccess(sizeof(T), alignof(T), tensor_detail::matches<T>(type));
    return {reinterpret_cast<const T*>(bytes.data()), bytes.size() / sizeof(T)};
}

}  // namespace murmurline
