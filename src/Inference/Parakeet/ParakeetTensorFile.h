#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace murmurline {

// A safetensors file mapped read-only: the JSON header is parsed and checked once (every
// tensor inside the data area, sizes matching dtype and shape), tensors are views into the
// mapping. Pages are read from disk only when a tensor is touched.
class ParakeetTensorFile {
public:
    struct Tensor {
        std::string dtype;   // "F32", "I8", "I32", ...
        std::vector<std::int64_t> shape;
        std::span<const std::byte> bytes;

        std::int64_t elements() const;
    };

    // Throws ParakeetModelError naming the file when it cannot be opened, is truncated or its
    // header is malformed.
    explicit ParakeetTensorFile(const std::filesystem::path& path);
    ~ParakeetTensorFile();
    ParakeetTensorFile(const ParakeetTensorFile&) = delete;
    ParakeetTensorFile& operator=(const ParakeetTensorFile&) = delete;

    bool contains(const std::string& name) const { return tensors_.count(name) != 0; }
    // The tensor, checked for dtype and shape; throws ParakeetModelError naming the tensor
    // when it is missing or misshapen.
    const Tensor& require(const std::string& name, const std::string& dtype,
                          const std::vector<std::int64_t>& shape) const;
    std::span<const float> floats(const std::string& name, const std::vector<std::int64_t>& shape) const;
    const std::map<std::string, Tensor>& tensors() const noexcept { return tensors_; }
    const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
    void* mapping_ = nullptr;
    std::size_t size_ = 0;
    std::map<std::string, Tensor> tensors_;
};

// Writes a safetensors file under a temporary name and renames it into place, so that a
// reader never sees a partial file.
class ParakeetTensorFileWriter {
public:
    void add(std::string name, std::string dtype, std::vector<std::int64_t> shape, std::span<const std::byte> bytes);
    void addFloats(std::string name, std::vector<std::int64_t> shape, std::span<const float> values);
    void write(const std::filesystem::path& path) const;

private:
    struct Entry {
        std::string name, dtype;
        std::vector<std::int64_t> shape;
        std::vector<std::byte> bytes;
    };
    std::vector<Entry> entries_;
};

std::string formatShape(const std::vector<std::int64_t>& shape);

}  // namespace murmurline
