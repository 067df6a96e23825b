#include "Inference/Tokenizer/Utf8Repair.h"

#include <cstdint>

namespace murmurline {
namespace {

constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

// The range the second byte of a sequence must fall in, which excludes overlong forms,
// surrogates and code points above U+10FFFF.
struct Lead {
    int length;  // 0: not a lead byte
    std::uint8_t secondLow;
    std::uint8_t secondHigh;
};

Lead classify(std::uint8_t byte) {
    if (byte < 0x80) return {1, 0, 0};
    if (byte >= 0xC2 && byte <= 0xDF) return {2, 0x80, 0xBF};
    if (byte == 0xE0) return {3, 0xA0, 0xBF};
    if (byte == 0xED) return {3, 0x80, 0x9F};
    if (byte >= 0xE1 && byte <= 0xEF) return {3, 0x80, 0xBF};
    if (byte == 0xF0) return {4, 0x90, 0xBF};
    if (byte >= 0xF1 && byte <= 0xF3) return {4, 0x80, 0xBF};
    if (byte == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

}  // namespace

std::size_t appendRepairedUtf8(std::string& out, std::string_view bytes, bool holdIncompleteTail) {
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        const auto lead = classify(static_cast<std::uint8_t>(bytes[i]));
        if (lead.length == 1) {
            std::size_t end = i + 1;
            while (end < n && static_cast<std::uint8_t>(bytes[end]) < 0x80) ++end;
            out.append(bytes.substr(i, end - i));
            i = end;
            continue;
        }
        if (lead.length == 0) {
            out.append(replacementCharacter);
            ++i;
            continue;
        }
        // Count how many bytes of the sequence are well formed.
        std::size_t valid = 1;
        while (valid < static_cast<std::size_t>(lead.length) && i + valid < n) {
            const auto byte = static_cast<std::uint8_t>(bytes[i + valid]);
            const bool ok = valid == 1 ? (byte >= lead.secondLow && byte <= lead.secondHigh)
                                       : (byte >= 0x80 && byte <= 0xBF);
            if (!ok) break;
            ++valid;
        }
        if (valid == static_cast<std::size_t>(lead.length)) {
            out.append(bytes.substr(i, valid));
        } else if (i + valid == n && holdIncompleteTail) {
            return i;
        } else {
            out.append(replacementCharacter);
        }
        i += valid;
    }
    return n;
}

}  // namespace murmurline
