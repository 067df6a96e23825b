#include "Inference/Parakeet/ParakeetTensorFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "Inference/Parakeet/ParakeetModelError.h"

namespace murmurline {

namespace {

std::int64_t dtypeSize(const std::string& dtype) {
    if (dtype == "F32" || dtype == "I32" || dtype == "U32") return 4;
    if (dtype == "F16" || dtype == "BF16" || dtype == "I16" || dtype == "U16") return 2;
    if (dtype == "I8" || dtype == "U8" || dtype == "BOOL") return 1;
    if (dtype == "F64" || dtype == "I64" || dtype == "U64") return 8;
    return 0;
}

}  // namespace

std::string formatShape(const std::vector<std::int64_t>& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

std::int64_t ParakeetTensorFile::Tensor::elements() const {
    std::int64_t count = 1;
    for (auto d : shape) count *= d;
    return count;
}

ParakeetTensorFile::ParakeetTensorFile(const std::filesystem::path& path) : path_(path) {
    const std::string name = path.filename().string();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw ParakeetModelError(name + " could not be opened: " + std::strerror(errno));
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        ::close(fd);
        throw ParakeetModelError(name + " could not be read");
    }
    size_ = static_cast<std::size_t>(info.st_size);
    if (size_ < 8) {
        ::close(fd);
        throw ParakeetModelError(name + " is truncated: it has no header");
    }
    mapping_ = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (mapping_ == MAP_FAILED) {
        mapping_ = nullptr;
        throw ParakeetModelError(name + " could not be mapped");
    }
    auto fail = [&](const std::string& why) {
        ::munmap(mapping_, size_);
        mapping_ = nullptr;
        throw ParakeetModelError(name + " " + why);
    };

    const auto* base = static_cast<const std::byte*>(mapping_);
    std::uint64_t headerSize = 0;
    std::memcpy(&headerSize, base, 8);
    if (headerSize > size_ - 8) fail("is truncated: its header runs past the end of the file");
    auto header = nlohmann::json::parse(reinterpret_cast<const char*>(base + 8),
                                        reinterpret_cast<const char*>(base + 8 + headerSize), nullptr, false);
    if (header.is_discarded() || !header.is_object()) fail("has a malformed header");
    const std::byte* data = base + 8 + headerSize;
    const std::uint64_t dataSize = size_ - 8 - headerSize;
    for (const auto& [key, entry] : header.items()) {
        if (key == "__metadata__") continue;
        try {
            Tensor tensor;
            tensor.dtype = entry.at("dtype").get<std::string>();
            tensor.shape = entry.at("shape").get<std::vector<std::int64_t>>();
            const auto offsets = entry.at("data_offsets").get<std::vector<std::uint64_t>>();
            const std::int64_t elementSize = dtypeSize(tensor.dtype);
            if (elementSize == 0) fail("has tensor " + key + " of unknown dtype " + tensor.dtype);
            for (auto d : tensor.shape)
                if (d < 0) fail("has tensor " + key + " with a negative dimension");
            if (offsets.size() != 2 || offsets[0] > offsets[1])
                fail("has tensor " + key + " with malformed offsets");
            if (offsets[1] > dataSize) fail("is truncated: tensor " + key + " runs past the end of the file");
            if (offsets[1] - offsets[0] != static_cast<std::uint64_t>(tensor.elements() * elementSize))
                fail("has tensor " + key + " whose size does not match its shape");
            tensor.bytes = {data + offsets[0], static_cast<std::size_t>(offsets[1] - offsets[0])};
            tensors_.emplace(key, std::move(tensor));
        } catch (const nlohmann::json::exception&) {
            fail("has a malformed entry for tensor " + key);
        }
    }
}

ParakeetTensorFile::~ParakeetTensorFile() {
    if (mapping_) ::munmap(mapping_, size_);
}

const ParakeetTensorFile::Tensor& ParakeetTensorFile::require(const std::string& name, const std::string& dtype,
                                                              const std::vector<std::int64_t>& shape) const {
    auto it = tensors_.find(name);
    const std::string file = path_.filename().string();
    if (it == tensors_.end()) throw ParakeetModelError(file + " is missing tensor " + name);
    if (it->second.dtype != dtype)
        throw ParakeetModelError(file + ": tensor " + name + " is " + it->second.dtype + ", expected " + dtype);
    if (it->second.shape != shape)
        throw ParakeetModelError(file + ": tensor " + name + " has shape " + formatShape(it->second.shape) +
                                 ", expected " + formatShape(shape));
    return it->second;
}

std::span<const float> ParakeetTensorFile::floats(const std::string& name, const std::vector<std::int64_t>& shape) const {
    const auto& tensor = require(name, "F32", shape);
    // safetensors data is only byte-aligned in principle; a well-formed file keeps 8-byte
    // alignment, and a tensor that breaks it is refused rather than read misaligned.
    if (reinterpret_cast<std::uintptr_t>(tensor.bytes.data()) % alignof(float) != 0)
        throw ParakeetModelError(path_.filename().string() + ": tensor " + name + " is not aligned");
    return {reinterpret_cast<const float*>(tensor.bytes.data()), tensor.bytes.size() / sizeof(float)};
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
        offset = (offset + 7) / 8 * 8;  // keeps every tensor 8-byte aligned in the mapping
    }
    std::string text = header.dump();
    while ((8 + text.size()) % 8 != 0) text.push_back(' ');
    const std::filesystem::path temporary = path.string() + ".partial";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) throw ParakeetModelError(path.filename().string() + " could not be written");
        const std::uint64_t size = text.size();
        out.write(reinterpret_cast<const char*>(&size), 8);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        static const char zeros[8] = {};
        for (const auto& entry : entries_) {
            out.write(reinterpret_cast<const char*>(entry.bytes.data()), static_cast<std::streamsize>(entry.bytes.size()));
            out.write(zeros, static_cast<std::streamsize>((8 - entry.bytes.size() % 8) % 8));
        }
        out.flush();
        if (!out) throw ParakeetModelError(path.filename().string() + " could not be written");
    }
    std::error_code error;
    std::filesystem::rename(temporary, path, error);
    if (error) {
        std::filesystem::remove(temporary, error);
        throw ParakeetModelError(path.filename().string() + " could not be moved into place");
    }
}

}  // namespace murmurline
