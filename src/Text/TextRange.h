#pragma once

#include <cstddef>
#include <string_view>

namespace murmurline {

// A half-open range of UTF-8 byte offsets into a text.
struct TextRange {
    std::size_t begin = 0;
    std::size_t end = 0;

    std::size_t size() const { return end - begin; }
    bool empty() const { return begin == end; }
    std::string_view of(std::string_view text) const { return text.substr(begin, end - begin); }

    friend bool operator==(const TextRange&, const TextRange&) = default;
};

}  // namespace murmurline
