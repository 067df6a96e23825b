#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Inference/Core/TensorType.h"

namespace murmurline {

// One tensor of a safetensors file: its name, element type, shape (outermost first, row-major)
// and its bytes inside the file's mapping. Valid only while the file that made it is alive.
struct TensorView {
    std::string name;
    TensorType type = TensorType::f32;
    std::vector<std::int64_t> shape;
    std::span<const std::byte> bytes;

    std::int64_t elementCount() const noexcept {
        std::int64_t count = 1;
        for (const auto extent : shape) count *= extent;
        return count;
    }
    // The extent of dimension `index`, counted from the outermost.
    std::int64_t dim(std::size_t index) const { return shape.at(index); }

    // The elements as `T`. Throws InferenceError when `T` does not match `type` or the data is
    // not aligned for `T` (a file whose header length is not a multiple of 8 can cause that).
    template <typename T>
    std::span<const T> as() const;

private:
    void checkAccess(std::size_t size, std::size_t alignment, bool typeMatches) const;
};

}  // namespace murmurline

#include "Inference/Core/TensorViewAccess.h"
