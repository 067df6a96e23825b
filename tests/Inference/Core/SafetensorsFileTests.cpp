/*
 * Checks how SafetensorsFile opens a model file, looks up tensors and refuses broken input. Each
 * test gets a folder of its own from the fixture, writes a small sample model there with
 * SafetensorsWriter and reads it back through SafetensorsFile::open. The failing cases sit in
 * tables, and the loop below each table expects an InferenceError whose text names both the reason
 * and the path. Cases that damage the file share one path, so each must write the whole file anew
 * first.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "Inference/Core/InferenceError.h"
#include "Inference/Core/SafetensorsFile.h"
#include "Inference/Core/SafetensorsWriter.h"
#include "Support/TemporaryFolder.h"

namespace murmurline {
namespace {

using ::testing::HasSubstr;

class SafetensorsFileTest : public ::testing::Test {
protected:
    // Adds e.ids first although its name sorts last, so the order of the data differs from the
    // order of the names. The data lies in the order of the add calls: e.ids takes bytes 0 to 8,
    // a.weight 8 to 32, b.scales 32 to 36, c.packed 36 to 44 and d.bytes 44 to 47. The damage
    // cases below count on these places.
    static testing::SafetensorsWriter sample() {
        testing::SafetensorsWriter writer;
        writer.add<std::int64_t>("e.ids", "I64", {1}, {7});
        writer.add<float>("a.weight", "F32", {2, 3}, {1, 2, 3, 4, 5, 6});
        writer.add<std::uint16_t>("b.scales", "BF16", {2}, {0x3f80, 0x4000});
        writer.add<std::uint32_t>("c.packed", "U32", {1, 2}, {0x12345678u, 0x9abcdef0u});
        writer.add<std::int8_t>("d.bytes", "I8", {3}, {-1, 0, 1});
        return writer;
    }

    // Must stay declared before folder_, whose initializer calls path() on it; members are
    // initialized in the order of their declaration.
    TemporaryFolder temporary_;
    const std::filesystem::path folder_ = temporary_.path();
};

TEST_F(SafetensorsFileTest, ReadsTypesShapesAndValuesThroughTheMapping) {
    const auto path = folder_ / "model.safetensors";
    sample().write(path);
    const auto file = SafetensorsFile::open(path);

    EXPECT_THAT(file.tensorNames(),
                ::testing::ElementsAre("a.weight", "b.scales", "c.packed", "d.bytes", "e.ids"));
    EXPECT_EQ(file.metadata().at("format"), "mlx");

    const auto& a = file.tensor("a.weight", TensorType::f32, {2, 3});
    EXPECT_EQ(a.elementCount(), 6);
    EXPECT_THAT(std::vector<float>(a.as<float>().begin(), a.as<float>().end()),
                ::testing::ElementsAre(1, 2, 3, 4, 5, 6));
    // An extent of -1 matches whatever the file has there, here 2.
    EXPECT_EQ(file.tensor("b.scales", TensorType::bf16, {-1}).as<std::uint16_t>()[1], 0x4000);
    EXPECT_EQ(file.tensor("c.packed").as<std::uint32_t>()[1], 0x9abcdef0u);
    EXPECT_EQ(file.tensor("d.bytes").as<std::int8_t>()[0], -1);
    EXPECT_EQ(file.tensor("e.ids").as<std::int64_t>()[0], 7);
    // The view points into the mapping rather than into a copy.
    EXPECT_GE(a.bytes.data(), file.mapping().bytes().data());
    EXPECT_LE(a.bytes.data() + a.bytes.size(),
              file.mapping().bytes().data() + file.mapping().size());
    // uint32_t is as wide as float, so it is the tensor's type and not the element size that must
    // refuse this view.
    EXPECT_THROW((void)a.as<std::uint32_t>(), InferenceError);
}

TEST_F(SafetensorsFileTest, LookupErrorsNameTheFileAndTheTensor) {
    const auto path = folder_ / "model.safetensors";
    sample().write(path);
    const auto file = SafetensorsFile::open(path);
    const struct {
        std::function<void()> lookup;
        const char* expected;
    } cases[] = {
        {[&] { (void)file.tensor("missing.weight"); }, "Tensor missing.weight is missing from"},
        {[&] { (void)file.tensor("a.weight", TensorType::f32, {3, 2}); },
         "has shape [2, 3], expected [3, 2]"},
        {[&] { (void)file.tensor("a.weight", TensorType::f32, {2}); }, "expected [2]"},
        {[&] { (void)file.tensor("a.weight", TensorType::bf16, {2, 3}); }, "is F32, expected BF16"},
    };
    for (const auto& c : cases) {
        try {
            c.lookup();
            ADD_FAILURE() << "no error for " << c.expected;
        } catch (const InferenceError& error) {
            EXPECT_THAT(error.what(), HasSubstr(c.expected));
            EXPECT_THAT(error.what(), HasSubstr(path.string()));
        }
    }
}

TEST_F(SafetensorsFileTest, RejectsDamagedFilesWhenOpened) {
    const auto path = folder_ / "model.safetensors";
    // Writes an intact file over what the last case left and returns its size. The "truncated
    // data" case cuts 2 bytes off, which reaches only d.bytes, the last three bytes of the data.
    const auto full = [&] {
        sample().write(path);
        return std::filesystem::file_size(path);
    };
    const struct {
        const char* name;
        std::function<void()> damage;
        const char* expected;
    } cases[] = {
        {"truncated data", [&] { testing::truncateFile(path, full() - 2); },
         "Tensor \"d.bytes\" in"},
        {"truncated header", [&] { full(); testing::truncateFile(path, 20); },
         "runs past the end of the file"},
        {"shorter than a length", [&] { full(); testing::truncateFile(path, 5); }, "too short"},
        {"size not matching shape",
         [&] {
             // Four floats need 16 bytes, but the offsets still span the 24 of the 2 by 3 tensor.
             auto header = sample().header();
             header["a.weight"]["shape"] = {2, 2};
             sample().write(path, header);
         },
         "do not fit its shape [2, 2]"},
        {"unknown dtype",
         [&] {
             auto header = sample().header();
             header["d.bytes"]["dtype"] = "F8_E4M3";
             sample().write(path, header);
         },
         "unsupported dtype \"F8_E4M3\""},
        {"reversed offsets",
         [&] {
             auto header = sample().header();
             header["a.weight"]["data_offsets"] = {32, 8};
             sample().write(path, header);
         },
         "Tensor \"a.weight\" in"},
        {"header not JSON",
         [&] {
             full();
             std::FILE* f = std::fopen(path.c_str(), "r+b");
             // Skips the 8-byte length and overwrites the header's first two characters in place;
             // the length stays right, so it is the JSON parser that has to fail.
             std::fseek(f, 8, SEEK_SET);
             std::fputs("#!", f);
             std::fclose(f);
         },
         "not valid JSON"},
    };
    for (const auto& c : cases) {
        c.damage();
        try {
            (void)SafetensorsFile::open(path);
            ADD_FAILURE() << "no error for " << c.name;
        } catch (const InferenceError& error) {
            EXPECT_THAT(error.what(), HasSubstr(c.expected)) << c.name;
            EXPECT_THAT(error.what(), HasSubstr(path.string())) << c.name;
        }
    }
    EXPECT_THROW((void)SafetensorsFile::open(folder_ / "absent.safetensors"), InferenceError);
}


std::string repeated(std::string_view piece, std::size_t times) {
    std::string text;
    text.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
}

TEST_F(SafetensorsFileTest, RefusesHostileHeadersWithAShortMessage) {
    const auto path = folder_ / "model.safetensors";
    // Puts the value into the d.bytes entry as raw text. The placeholder is swapped out after
    // dump(), quotes included, so the value can be nested too deep for a JSON tree or be no string
    // at all: 3 ends up as a bare number.
    const auto withEntry = [&](const std::string& key, const std::string& value) {
        auto header = sample().header();
        header["d.bytes"][key] = "PLACEHOLDER";
        auto text = header.dump();
        const std::string placeholder = "\"PLACEHOLDER\"";
        return text.replace(text.find(placeholder), placeholder.size(), value);
    };
    // The 7 MB header stays under the limit of 8388608 bytes and so has to be stopped by its
    // depth, while the flat one of 9,000,010 bytes has to be stopped by its size.
    const struct {
        const char* name;
        std::string header;
        const char* expected;
    } cases[] = {
        {"dtype nested 300,000 deep", withEntry("dtype", repeated("[", 300000) + repeated("]", 300000)), "nests deeper than 8"},
        {"7 MB of nested arrays", "{\"x\": " + repeated("[", 3500000) + repeated("]", 3500000) + "}", "nests deeper than 8"},
        {"9 MB header", "{\"x\": [" + repeated("0,", 4500000) + "0]}", "more than the 8388608"},
        {"shape given as a number", withEntry("shape", "3"), "shape \"3\" that is not a list"},
        {"shape given as an object", withEntry("shape", R"({"a": 3})"), "that is not a list"},
        {"shape given as null", withEntry("shape", "null"), "shape \"null\" that is not a list"},
        {"negative extent", withEntry("shape", "[-3]"), "malformed shape"},
        {"fractional extent", withEntry("shape", "[1.5, 2]"), "malformed shape"},
        {"long dtype", withEntry("dtype", "\"" + std::string(100000, 'F') + "\""), "FFF…\""},
        {"dtype with control characters", withEntry("dtype", R"("F\r\nOK")"), R"(dtype "F\r\nOK")"},
    };
    for (const auto& c : cases) {
        sample().writeText(path, c.header);
        try {
            (void)SafetensorsFile::open(path);
            ADD_FAILURE() << "no error for " << c.name;
        } catch (const InferenceError& error) {
            EXPECT_THAT(error.what(), HasSubstr(c.expected)) << c.name;
            EXPECT_THAT(error.what(), HasSubstr(path.string())) << c.name;
            // The whole text counts, path included, so the dtype of 100,000 characters has to be
            // cut short to pass.
            EXPECT_LT(std::string_view(error.what()).size(), 400u) << c.name;
        }
    }
}

}  // namespace
}  // namespace murmurline
