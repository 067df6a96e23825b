#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace murmurline {

// Appends `bytes` to `out` with every ill-formed UTF-8 subsequence replaced by one U+FFFD
// (the "maximal subpart" rule that Python's errors="replace" also follows). When
// `holdIncompleteTail` is set, a well-formed but unfinished sequence at the very end is not
// appended; the return value is the number of bytes consumed, so the caller keeps the rest.
std::size_t appendRepairedUtf8(std::string& out, std::string_view bytes, bool holdIncompleteTail);

}  // namespace murmurline
