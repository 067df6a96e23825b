#pragma once

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <string_view>

namespace murmurline {

// Model files come from a repository that someone else controls. Their JSON is parsed with a
// bound on nesting, because copying, comparing and printing a JSON tree recurse once per
// level, and their text is quoted short and escaped, so that a value can neither flood a
// message nor reshape it with control characters.

// Far more than any tokenizer, configuration or tensor header nests (they stay below ten).
constexpr int maximumForeignJsonDepth = 64;

// JSON nested deeper than allowed; the message names the depth, not the file.
class ForeignJsonTooDeep : public std::runtime_error {
public:
    explicit ForeignJsonTooDeep(int maximumDepth)
        : std::runtime_error("it nests deeper than " + std::to_string(maximumDepth) + " levels") {}
};

// Parses `text`; throws ForeignJsonTooDeep past `maximumDepth` open arrays and objects, and
// nlohmann's parse_error on malformed JSON.
template <typename JsonType = nlohmann::json>
JsonType parseForeignJson(std::string_view text, int maximumDepth = maximumForeignJsonDepth) {
    typename JsonType::parser_callback_t refuseDeepNesting =
        [maximumDepth](int depth, typename JsonType::parse_event_t event, JsonType&) {
            if ((event == JsonType::parse_event_t::object_start || event == JsonType::parse_event_t::array_start) &&
                depth >= maximumDepth)
                throw ForeignJsonTooDeep(maximumDepth);
            return true;
        };
    return JsonType::parse(text.begin(), text.end(), refuseDeepNesting);
}

// `text` in double quotes, control characters, quotes and backslashes escaped, cut to about
// `maximumBytes` on a character boundary with "…" when longer.
std::string quotedExcerpt(std::string_view text, std::size_t maximumBytes = 60);

// The start of a JSON value's text, as quotedExcerpt quotes a string.
template <typename JsonType>
std::string jsonExcerpt(const JsonType& value, std::size_t maximumBytes = 60) {
    // A string value is quoted once; anything else shows its JSON text.
    if (value.is_string()) return quotedExcerpt(value.template get_ref<const std::string&>(), maximumBytes);
    return quotedExcerpt(value.dump(-1, ' ', false, JsonType::error_handler_t::replace), maximumBytes);
}

}  // namespace murmurline
