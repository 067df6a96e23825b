/*
 * Builds a quoted, escaped excerpt of a text: the cut is chosen on the raw bytes first and
 * escaping follows, so the result can be longer than the limit.
 */
#include "Inference/Core/ForeignJson.h"

#include <cstdio>

namespace murmurline {

std::string quotedExcerpt(std::string_view text, std::size_t maximumBytes) {
    std::size_t length = text.size();
    bool cut = false;
    // With a limit of 2, "aé" (three bytes) would split the é, so the length drops to 1 and only
    // "a" stays.
    if (length > maximumBytes) {
        length = maximumBytes;
        // Back up to the first byte of a UTF-8 sequence so that no character is split.
        while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
        cut = true;
    }
    std::string out = "\"";
    for (const char c : text.substr(0, length)) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02x", byte);
            out += escape;
        } else {
            // Bytes from 0x80 up land here unchanged, which keeps multi-byte characters whole.
            out += c;
        }
    }
    out += cut ? "…\"" : "\"";
    return out;
}

}  // namespace murmurline
