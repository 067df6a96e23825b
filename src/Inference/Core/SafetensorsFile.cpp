#include "Inference/Core/SafetensorsFile.h"

#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "Inference/Core/ForeignJson.h"
#include "Inference/Core/InferenceError.h"

namespace murmurline {

namespace {

// Real checkpoints have headers of a few hundred kilobytes (a hundred bytes per tensor); a
// longer one is a corrupt length field or a file built to exhaust memory while parsing.
constexpr std::uint64_t maximumHeaderSize = 8u * 1024 * 1024;
// A tensor entry is an object of strings and arrays of numbers.
constexpr int maximumHeaderDepth = 8;

std::string shapeText(const std::vector<std::int64_t>& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i != 0) text += ", ";
        text += shape[i] < 0 ? std::string("*") : std::to_string(shape[i]);
    }
    return text + "]";
}

}  // namespace

std::size_t elementSize(TensorType type) noexcept {
    switch (type) {
        case TensorType::f32: return 4;
        case TensorType::f16: return 2;
        case TensorType::bf16: return 2;
        case TensorType::u32: return 4;
        case TensorType::i32: return 4;
        case TensorType::i8: return 1;
        case TensorType::u8: return 1;
        case TensorType::i64: return 8;
    }
    return 1;
}

std::string_view tensorTypeName(TensorType type) noexcept {
    switch (type) {
        case TensorType::f32: return "F32";
        case TensorType::f16: return "F16";
        case TensorType::bf16: return "BF16";
        case TensorType::u32: return "U32";
        case TensorType::i32: return "I32";
        case TensorType::i8: return "I8";
        case TensorType::u8: return "U8";
        case TensorType::i64: return "I64";
    }
    return "?";
}

std::optional<TensorType> tensorTypeNamed(std::string_view name) noexcept {
    for (const auto type : {TensorType::f32, TensorType::f16, TensorType::bf16, TensorType::u32,
                            TensorType::i32, TensorType::i8, TensorType::u8, TensorType::i64})
        if (tensorTypeName(type) == name) return type;
    return std::nullopt;
}

void TensorView::checkAccess(std::size_t size, std::size_t alignment, bool typeMatches) const {
    if (!typeMatches || size != elementSize(type))
        throw InferenceError("Tensor " + name + " is " + std::string(tensorTypeName(type)) +
                             ", not the element type it is read as");
    if (reinterpret_cast<std::uintptr_t>(bytes.data()) % alignment != 0)
        throw InferenceError("Tensor " + name + " is not aligned to " +
                             std::to_string(alignment) + " bytes in its file");
}

SafetensorsFile SafetensorsFile::open(const std::filesystem::path& path) {
    SafetensorsFile result;
    result.file_ = std::make_unique<MappedFile>(MappedFile::open(path));
    const auto bytes = result.file_->bytes();
    const std::string file = path.string();

    std::uint64_t headerSize = 0;
    if (bytes.size() < sizeof headerSize)
        throw InferenceError(file + " is too short to be a safetensors file (" +
                             std::to_string(bytes.size()) + " bytes)");
    for (int i = 7; i >= 0; --i)
        headerSize = (headerSize << 8) | std::to_integer<std::uint64_t>(bytes[std::size_t(i)]);
    if (headerSize > bytes.size() - sizeof headerSize)
        throw InferenceError(file + " has a header of " + std::to_string(headerSize) +
                             " bytes that runs past the end of the file (" +
                             std::to_string(bytes.size()) + " bytes)");
    if (headerSize > maximumHeaderSize)
        throw InferenceError(file + " has a header of " + std::to_string(headerSize) +
                             " bytes, more than the " + std::to_string(maximumHeaderSize) +
                             " a tensor file needs");

    const auto* headerBegin = reinterpret_cast<const char*>(bytes.data()) + sizeof headerSize;
    nlohmann::json header;
    try {
        header = parseForeignJson(std::string_view(headerBegin, headerSize), maximumHeaderDepth);
    } catch (const nlohmann::json::exception& error) {
        throw InferenceError(file + " has a header that is not valid JSON: " + error.what());
    } catch (const ForeignJsonTooDeep& error) {
        throw InferenceError(file + " has a header that is malformed: " + error.what());
    }
    if (!header.is_object())
        throw InferenceError(file + " has a header that is not a JSON object");

    const std::size_t dataBegin = sizeof headerSize + headerSize;
    const std::size_t dataSize = bytes.size() - dataBegin;
    for (const auto& [name, entry] : header.items()) {
        if (name == "__metadata__") {
            if (entry.is_object())
                for (const auto& [key, value] : entry.items())
                    if (value.is_string()) result.metadata_[key] = value.get<std::string>();
            continue;
        }
        const std::string where = "Tensor " + quotedExcerpt(name) + " in " + file;
        if (!entry.is_object() || !entry.contains("dtype") || !entry.contains("shape") ||
            !entry.contains("data_offsets"))
            throw InferenceError(where + " lacks a dtype, shape or data_offsets");
        const auto& dtype = entry["dtype"];
        const auto type = dtype.is_string() ? tensorTypeNamed(dtype.get<std::string>())
                                            : std::nullopt;
        if (!type)
            throw InferenceError(where + " has an unsupported dtype " + jsonExcerpt(dtype));

        TensorView view;
        view.name = name;
        view.type = *type;
        std::uint64_t count = 1;
        bool overflow = false;
        const auto& shape = entry["shape"];
        // Iterating a number or null would take it for [n] or []; an object, for its values.
        if (!shape.is_array())
            throw InferenceError(where + " has a shape " + jsonExcerpt(shape) + " that is not a list of sizes");
        for (const auto& extent : shape) {
            if (!extent.is_number_unsigned())
                throw InferenceError(where + " has a malformed shape " + jsonExcerpt(shape));
            const auto value = extent.get<std::uint64_t>();
            if (value > std::uint64_t(std::numeric_limits<std::int64_t>::max()) ||
                (value != 0 && count > std::numeric_limits<std::uint64_t>::max() / value))
                overflow = true;
            else
                count *= value;
            view.shape.push_back(static_cast<std::int64_t>(value));
        }
        const auto& offsets = entry["data_offsets"];
        if (!offsets.is_array() || offsets.size() != 2 || !offsets[0].is_number_unsigned() ||
            !offsets[1].is_number_unsigned())
            throw InferenceError(where + " has malformed data_offsets " + jsonExcerpt(offsets));
        const auto begin = offsets[0].get<std::uint64_t>();
        const auto end = offsets[1].get<std::uint64_t>();
        if (begin > end || end > dataSize)
            throw InferenceError(where + " has data [" + std::to_string(begin) + ", " +
                                 std::to_string(end) + ") that runs past the end of the file (" +
                                 std::to_string(dataSize) + " bytes of data)");
        const std::uint64_t size = elementSize(*type);
        if (overflow || count > std::numeric_limits<std::uint64_t>::max() / size ||
            end - begin != count * size)
            throw InferenceError(where + " holds " + std::to_string(end - begin) +
                                 " bytes, which do not fit its shape " + shapeText(view.shape) +
                                 " of " + std::string(tensorTypeName(*type)));
        view.bytes = bytes.subspan(dataBegin + begin, end - begin);
        result.tensors_.emplace(name, std::move(view));
    }
    return result;
}

bool SafetensorsFile::contains(std::string_view name) const { return find(name) != nullptr; }

std::vector<std::string> SafetensorsFile::tensorNames() const {
    std::vector<std::string> names;
    names.reserve(tensors_.size());
    for (const auto& [name, view] : tensors_) names.push_back(name);
    return names;
}

const TensorView* SafetensorsFile::find(std::string_view name) const {
    const auto found = tensors_.find(name);
    return found == tensors_.end() ? nullptr : &found->second;
}

const TensorView& SafetensorsFile::tensor(std::string_view name) const {
    if (const auto* view = find(name)) return *view;
    throw InferenceError("Tensor " + std::string(name) + " is missing from " + path().string());
}

const TensorView& SafetensorsFile::tensor(std::string_view name, TensorType type,
                                          std::initializer_list<std::int64_t> shape) const {
    const auto& view = tensor(name);
    checkTensor(path(), view, type, shape);
    return view;
}

void checkTensor(const std::filesystem::path& file, const TensorView& tensor, TensorType type,
                 std::initializer_list<std::int64_t> shape) {
    bool matches = tensor.shape.size() == shape.size();
    for (std::size_t i = 0; matches && i < shape.size(); ++i)
        matches = shape.begin()[i] < 0 || shape.begin()[i] == tensor.shape[i];
    if (!matches)
        throw InferenceError("Tensor " + tensor.name + " in " + file.string() + " has shape " +
                             shapeText(tensor.shape) + ", expected " +
                             shapeText(std::vector<std::int64_t>(shape)));
    if (tensor.type != type)
        throw InferenceError("Tensor " + tensor.name + " in " + file.string() + " is " +
                             std::string(tensorTypeName(tensor.type)) + ", expected " +
                             std::string(tensorTypeName(type)));
}

}  // namespace murmurline
