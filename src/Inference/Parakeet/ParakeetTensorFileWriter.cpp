#include "Inference/Parakeet/ParakeetTensorFileWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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
    const std::filesystem::path temporary = path.parent_path() / ("." + name + ".incomplete");
    const int folder = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) throw InferenceError(name + " could not be written: " + std::strerror(errno));
    const int file = ::openat(folder, temporary.filename().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    const auto fail = [&](const char* what) {
        const std::string reason = std::strerror(errno);
        if (file >= 0) ::close(file);
        ::unlinkat(folder, temporary.filename().c_str(), 0);
        ::close(folder);
        throw InferenceError(name + " " + what + ": " + reason);
    };
    if (file < 0) fail("could not be written");
    std::size_t offset = 0;
    while (offset < contents.size()) {
        const ssize_t written = ::write(file, contents.data() + offset, contents.size() - offset);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) fail("could not be written");
        offset += std::size_t(written);
    }
    // The data reaches the disk before the name does, and the name before anyone relies on
    // it: a power loss leaves either the old state or the whole file, never an empty one.
    if (::fsync(file) != 0) fail("could not be written");
    if (::close(file) != 0) {
        const std::string reason = std::strerror(errno);
        ::unlinkat(folder, temporary.filename().c_str(), 0);
        ::close(folder);
        throw InferenceError(name + " could not be written: " + reason);
    }
    if (::renameat(folder, temporary.filename().c_str(), folder, name.c_str()) != 0) {
        const std::string reason = std::strerror(errno);
        ::unlinkat(folder, temporary.filename().c_str(), 0);
        ::close(folder);
        throw InferenceError(name + " could not be moved into place: " + reason);
    }
    ::fsync(folder);
    ::close(folder);
}

}  // namespace murmurline
