#pragma once

#include "Inference/ChatTemplate/TemplateSyntax.h"
#include "Inference/ChatTemplate/TemplateValue.h"

#include <string>

namespace murmurline {

// Renders a parsed template with the given top-level variables, following the scoping of
// the template language: a loop body is a fresh scope on each pass, so only a namespace
// carries values out of a loop. Throws ChatTemplateError on a type error, an unsupported
// filter, test, method or function, or the template's own raise_exception().
class TemplateInterpreter {
public:
    static std::string render(const TemplateSyntax::Body& body, const TemplateValue::Mapping& variables);
};

}  // namespace murmurline
