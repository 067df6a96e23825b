#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace murmurline {

// A dense row-major matrix of floats: frames by features, the one shape every stage of the
// speech model hands to the next.
class ParakeetMatrix {
public:
    ParakeetMatrix() = default;
    ParakeetMatrix(std::size_t rows, std::size_t cols) : rows_(rows), cols_(cols), data_(rows * cols, 0.0f) {}

    std::size_t rows() const noexcept { return rows_; }
    std::size_t cols() const noexcept { return cols_; }
    bool empty() const noexcept { return data_.empty(); }

    float* data() noexcept { return data_.data(); }
    const float* data() const noexcept { return data_.data(); }
    float* row(std::size_t r) noexcept { return data_.data() + r * cols_; }
    const float* row(std::size_t r) const noexcept { return data_.data() + r * cols_; }
    float& operator()(std::size_t r, std::size_t c) noexcept { return data_[r * cols_ + c]; }
    float operator()(std::size_t r, std::size_t c) const noexcept { return data_[r * cols_ + c]; }
    std::span<const float> values() const noexcept { return {data_.data(), rows_ * cols_}; }

    // Reshapes for an output that will be overwritten in full: the storage is kept when it
    // is large enough, and the values are left as they were.
    void resize(std::size_t rows, std::size_t cols) {
        rows_ = rows;
        cols_ = cols;
        if (data_.size() < rows * cols) data_.resize(rows * cols);
    }

private:
    std::size_t rows_ = 0;
    std::size_t cols_ = 0;
    std::vector<float> data_;
};

}  // namespace murmurline
