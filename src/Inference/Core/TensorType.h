#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace murmurline {

// The element types a safetensors file may hold that our engines read.
enum class TensorType { f32, f16, bf16, u32, i32, i8, u8, i64 };

// Bytes per element.
std::size_t elementSize(TensorType type) noexcept;
// The safetensors spelling: "F32", "F16", "BF16", "U32", "I32", "I8", "U8", "I64".
std::string_view tensorTypeName(TensorType type) noexcept;
// The type for a safetensors spelling; none for a type we do not read.
std::optional<TensorType> tensorTypeNamed(std::string_view name) noexcept;

}  // namespace murmurline
