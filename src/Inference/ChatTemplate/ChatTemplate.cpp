#include "Inference/ChatTemplate/ChatTemplate.h"

#include "Inference/ChatTemplate/TemplateInterpreter.h"
#include "Inference/ChatTemplate/TemplateParser.h"

namespace murmurline {

class ChatTemplate::Program {
public:
    TemplateSyntax::Body body;
};

ChatTemplate::ChatTemplate(std::shared_ptr<const Program> program) : program_(std::move(program)) {}

ChatTemplate ChatTemplate::parse(std::string_view source) {
    auto program = std::make_shared<Program>();
    program->body = TemplateParser::parse(source);
    return ChatTemplate(std::move(program));
}

std::string ChatTemplate::render(const TemplateValue::Mapping& variables) const {
    return TemplateInterpreter::render(program_->body, variables);
}

std::string ChatTemplate::render(std::span<const ChatMessage> messages, bool addGenerationPrompt,
                                 const TemplateValue::Mapping& extraVariables) const {
    TemplateValue::List list;
    list.reserve(messages.size());
    for (const auto& message : messages)
        list.emplace_back(TemplateValue::Mapping{{"role", TemplateValue(message.role)},
                                                 {"content", TemplateValue(message.content)}});
    TemplateValue::Mapping variables;
    for (const auto& entry : extraVariables)
        if (entry.first != "messages" && entry.first != "add_generation_prompt") variables.push_back(entry);
    variables.emplace_back("messages", TemplateValue(std::move(list)));
    variables.emplace_back("add_generation_prompt", TemplateValue(addGenerationPrompt));
    return render(variables);
}

}  // namespace murmurline
