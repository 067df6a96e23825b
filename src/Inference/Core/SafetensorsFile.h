#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Inference/Core/MappedFile.h"
#include "Inference/Core/TensorView.h"

namespace murmurline {

// A safetensors file, memory-mapped: an 8-byte little-endian header length, a JSON header
// naming each tensor's dtype, shape and byte range, then the data. Opening checks the whole
// header against the file, so a truncated download fails here and not in the middle of a run.
// Lookups are by name; every failure throws InferenceError naming the file and the tensor.
// Thread-safe for concurrent reads.
class SafetensorsFile {
public:
    // Throws InferenceError naming the file when it cannot be mapped, its header is not valid
    // JSON, names a dtype we do not read, or a tensor's range runs past the file or does not
    // match its dtype and shape.
    static SafetensorsFile open(const std::filesystem::path& path);

    const std::filesystem::path& path() const noexcept { return file_->path(); }
    bool contains(std::string_view name) const;
    std::vector<std::string> tensorNames() const;
    // The free-form "__metadata__" strings of the header.
    const std::map<std::string, std::string>& metadata() const noexcept { return metadata_; }

    // The tensor called `name`; throws InferenceError when the file has none.
    const TensorView& tensor(std::string_view name) const;
    // As above, and checks the element type and the shape (a -1 extent matches any extent).
    const TensorView& tensor(std::string_view name, TensorType type,
                             std::initializer_list<std::int64_t> shape) const;
    const TensorView* find(std::string_view name) const;

    // The whole mapping, for asking the kernel to page it in.
    const MappedFile& mapping() const noexcept { return *file_; }

private:
    SafetensorsFile() = default;

    std::unique_ptr<MappedFile> file_;
    std::map<std::string, TensorView, std::less<>> tensors_;
    std::map<std::string, std::string> metadata_;
};

// Throws InferenceError naming `file` and the tensor unless `tensor` has `type` and `shape`
// (a -1 extent matches any extent).
void checkTensor(const std::filesystem::path& file, const TensorView& tensor, TensorType type,
                 std::initializer_list<std::int64_t> shape);

}  // namespace murmurline
