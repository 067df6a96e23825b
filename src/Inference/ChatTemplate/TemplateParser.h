#pragma once

#include "Inference/ChatTemplate/TemplateSyntax.h"

#include <string_view>

namespace murmurline {

// Reads a template in the subset of the Jinja language that chat templates use, with the
// options chat templates are written for: a block tag's own line break is dropped
// (trim_blocks), the indentation before a block tag is dropped (lstrip_blocks), one trailing
// line break of the source is dropped, and "-" inside a tag strips the white space on its
// side. Throws ChatTemplateError naming the construct and its position when the template
// uses something outside the subset or is malformed.
class TemplateParser {
public:
    static TemplateSyntax::Body parse(std::string_view source);
};

}  // namespace murmurline
