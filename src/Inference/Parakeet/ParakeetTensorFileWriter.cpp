#include "Inference/Parakeet/ParakeetTensorFileWriter.h"

#include <fstream>
#include <nlohmann/json.hpp>

#include "Inference/Core/InferenceError.h"

namespace murmurline {

namespace {
constexpr std::size_t alignment = 64;
}

void ParakeetTensorFileWriter::add(std::string name, std::string dtype, std::vector<std::int64_t> shape,
                                   std::span<const std::byte> bytes) {
    entries_.push_back({std::move(name), std::move(dtype), std::move(shape), {bytes.begin(), bytes.end()}});
}

void ParakeetTensorFileWriter::addFloats(std::string name, std::vector<std::int64_t> shape, std::span<const float> values) {
    add(std::move(name), "F32", std::move(shape), std::as_bytes(values));
}

void ParakeetTensorFileWriter::write(const std::filesystem::path& path) const {
    nlohmann::json header = nlohmann::json::object();
    std::uint64_t offset = 0;
    for (const auto& entry : entries_) {
        header[entry.name] = {{"dtype", entry.dtype}, {"shape", entry.shape},
                              {"data_offsets", {offset, offset + entry.bytes.size()}}};
        offset += entry.bytes.size();
        // Every tensor starts on a cache line of the mapping: the int8 products load their
        // weights in 64-byte rows, several times slower across lines.
        offset = (offset + alignment - 1) / alignment * alignment;
    }
    std::string text = header.dump();
    while ((8 + text.size()) % alignment != 0) text.push_back(' ');
    const std::filesystem::path temporary = path.string() + ".partial";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) throw InferenceError(path.filename().string() + " could not be written");
        const std::uint64_t size = text.size();
        out.write(reinterpret_cast<const char*>(&size), 8);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        static const char zeros[alignment] = {};
        for (const auto& entry : entries_) {
            out.write(reinterpret_cast<const char*>(entry.bytes.data()), static_cast<std::streamsize>(entry.bytes.size()));
            out.write(zeros, static_cast<std::streamsize>((alignment - entry.bytes.size() % alignment) % alignment));
        }
        out.flush();
        if (!out) throw InferenceError(path.filename().string() + " could not be written");
    }
    std::error_code error;
    std::filesystem::rename(temporary, path, error);
    if (error) {
        std::filesystem::remove(temporary, error);
        throw InferenceError(path.filename().string() + " could not be moved into place");
    }
}

}  // namespace murmurline
