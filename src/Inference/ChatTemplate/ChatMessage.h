#pragma once

#include <string>

namespace murmurline {

// One message of a chat as the model's chat template sees it.
struct ChatMessage {
    std::string role;  // "system", "user" or "assistant"
    std::string content;
};

}  // namespace murmurline
