#include "Inference/Parakeet/ParakeetTensorFileWriter.h"

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "Base/DurableFile.h"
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
    std::string contents;
    const std::uint64_t size = text.size();
    contents.append(reinterpret_cast<const char*>(&size), 8);
    contents += text;
    for (const auto& entry : entries_) {
        contents.append(reinterpret_cast<const char*>(entry.bytes.data()), entry.bytes.size());
        contents.append((alignment - entry.bytes.size() % alignment) % alignment, '\0');
    }
    writeFileAtomically(path, contents);
}

void ParakeetTensorFileWriter::writeFileAtomically(const std::filesystem::path& path, std::string_view contents) {
    const std::string name = path.filename().string();
    // Hidden, and named as the hub client's partial files, so that the next download into
    // the folder clears what an interrupted write left.
    const auto failure = DurableFile::replace(path, contents, {.name = "." + name + ".incomplete", .mode = 0644});
    if (!failure) return;
    switch (failure->step) {
    case DurableFile::Step::create:
    case DurableFile::Step::write:
    case DurableFile::Step::syncFile:
        throw InferenceError(name + " could not be written: " + std::strerror(failure->error));
    case DurableFile::Step::rename:
        throw InferenceError(name + " could not be moved into place: " + std::strerror(failure->error));
    // The file is in place and whole; only the folder's entry may reach the disk late.
    case DurableFile::Step::openFolder:
    case DurableFile::Step::syncFolder: return;
    }
}

}  // namespace murmurline
