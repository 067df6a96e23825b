#pragma once

#include "Inference/ChatTemplate/ChatMessage.h"
#include "Inference/ChatTemplate/TemplateValue.h"

#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace murmurline {

// A model's chat template (the "chat_template" of its tokenizer_config.json), parsed once
// and rendered for each chat. The interpreter covers the part of the Jinja language that chat
// templates use: text with {{ }}, {% %} and {# #}, whitespace control with "-", if/elif/else,
// for loops with the loop variable, else and break/continue, set (also of namespace
// attributes and as a block), namespace(), raise_exception(), the usual operators, literals,
// subscripts and slices, and the filters, tests and string methods chat templates call.
// Anything else fails with a ChatTemplateError naming the construct and its position.
//
// Immutable once parsed; copies share the parsed form, and rendering is safe from any thread.
class ChatTemplate {
public:
    // Throws ChatTemplateError when the template is malformed or uses unsupported syntax.
    static ChatTemplate parse(std::string_view source);

    // Renders with the given top-level variables ("messages", "add_generation_prompt",
    // "enable_thinking", "bos_token", …). Throws ChatTemplateError.
    std::string render(const TemplateValue::Mapping& variables) const;

    // Renders `messages` (each a mapping of "role" and "content") with "add_generation_prompt"
    // and the extra variables (any "messages" or "add_generation_prompt" among them is
    // ignored in favour of the arguments).
    std::string render(std::span<const ChatMessage> messages, bool addGenerationPrompt,
                       const TemplateValue::Mapping& extraVariables = {}) const;

    class Program;

private:
    explicit ChatTemplate(std::shared_ptr<const Program> program);

    std::shared_ptr<const Program> program_;
};

}  // namespace murmurline
