#include "Support/TemporaryFolder.h"

#include <random>
#include <string>
#include <system_error>

namespace murmurline {

TemporaryFolder::TemporaryFolder() {
    std::random_device seed;
    std::mt19937_64 random(seed());
    for (;;) {
        path_ = std::filesystem::temp_directory_path() /
                ("murmurline-test-" + std::to_string(random()));
        if (std::filesystem::create_directory(path_)) return;
    }
}

TemporaryFolder::~TemporaryFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace murmurline
