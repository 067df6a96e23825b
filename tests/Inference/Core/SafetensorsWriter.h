#pragma once

// Writes safetensors files for tests: the same layout real model files have (8-byte header
// length, a JSON header padded to 8 bytes, then the data), with hooks to damage it.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace murmurline::testing {

class SafetensorsWriter {
public:
    template <typename T>
    SafetensorsWriter& add(const std::string& name, const std::string& dtype,
                           std::vector<std::int64_t> shape, const std::vector<T>& values) {
        std::vector<std::uint8_t> bytes(values.size() * sizeof(T));
        if (!bytes.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
        return addBytes(name, dtype, std::move(shape), std::move(bytes));
    }

    SafetensorsWriter& addBytes(const std::string& name, const std::string& dtype,
                                std::vector<std::int64_t> shape, std::vector<std::uint8_t> bytes) {
        entries_.push_back({name, dtype, std::move(shape), std::move(bytes)});
        return *this;
    }

    // The header as it will be written; tests may edit it before write().
    nlohmann::json header() const {
        nlohmann::json json = nlohmann::json::object();
        std::uint64_t offset = 0;
        for (const auto& entry : entries_) {
            json[entry.name] = {{"dtype", entry.dtype},
                                {"shape", entry.shape},
                                {"data_offsets", {offset, offset + entry.bytes.size()}}};
            offset += entry.bytes.size();
        }
        json["__metadata__"] = {{"format", "mlx"}};
        return json;
    }

    void write(const std::filesystem::path& path) const { write(path, header()); }

    void write(const std::filesystem::path& path, const nlohmann::json& header) const {
        writeText(path, header.dump());
    }

    // Writes `text` as the header, for headers no JSON tree can hold (nested too deep).
    void writeText(const std::filesystem::path& path, std::string text) const {
        while (text.size() % 8 != 0) text += ' ';
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        std::uint64_t size = text.size();
        std::uint8_t length[8];
        for (int i = 0; i < 8; ++i) length[i] = std::uint8_t(size >> (8 * i));
        out.write(reinterpret_cast<const char*>(length), 8);
        out.write(text.data(), std::streamsize(text.size()));
        for (const auto& entry : entries_)
            out.write(reinterpret_cast<const char*>(entry.bytes.data()),
                      std::streamsize(entry.bytes.size()));
        if (!out) throw std::runtime_error("cannot write " + path.string());
    }

private:
    struct Entry {
        std::string name;
        std::string dtype;
        std::vector<std::int64_t> shape;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Entry> entries_;
};

// Shortens a file to `size` bytes, as an interrupted download leaves it.
inline void truncateFile(const std::filesystem::path& path, std::uintmax_t size) {
    std::filesystem::resize_file(path, size);
}

}  // namespace murmurline::testing
