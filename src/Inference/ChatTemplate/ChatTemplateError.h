#pragma once

#include <stdexcept>
#include <string>

namespace murmurline {

// A chat template that cannot be parsed or rendered: a construct the interpreter does not
// support, a syntax or type error, or the template's own raise_exception(). The message names
// the construct and its line and column in the template.
class ChatTemplateError : public std::runtime_error {
public:
    explicit ChatTemplateError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace murmurline
