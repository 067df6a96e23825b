#pragma once

#include <cstdlib>
#include <filesystem>

namespace murmurline::testing {

// Where scripts/fetch-test-data unpacks the Qwen3 tokenizer files: build/test-data/ of the
// checkout, or the folder MURMURLINE_TEST_DATA names.
inline std::filesystem::path qwen3TokenizerFolder() {
    const char* override = std::getenv("MURMURLINE_TEST_DATA");
    const std::filesystem::path data =
        override != nullptr ? std::filesystem::path(override)
                            : std::filesystem::path(MURMURLINE_SOURCE_DIR) / "build" / "test-data";
    return data / "qwen3-tokenizer" / "package" / "models";
}

inline const char* missingQwen3DataMessage() {
    return "The Qwen3 tokenizer files are missing: run scripts/fetch-test-data.";
}

}  // namespace murmurline::testing
