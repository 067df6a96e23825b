#pragma once

#include <string_view>

namespace murmurline {

// How a finished transcript was delivered.
enum class TextInsertionResult {
    pasted,             // the paste command was sent to the target application
    copiedToClipboard,  // the text was left on the pasteboard only
};

constexpr std::string_view describe(TextInsertionResult result) {
    return result == TextInsertionResult::pasted ? "pasted" : "copiedToClipboard";
}

}  // namespace murmurline
