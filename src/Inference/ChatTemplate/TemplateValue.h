#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace murmurline {

// A value inside a chat template, with the semantics of the template language's Python
// host: undefined, none, booleans, integers, floats, strings, lists and insertion-ordered
// mappings. Lists and mappings are immutable and shared between copies; a namespace is the
// one mutable kind (attributes assigned with {% set ns.name = … %}).
class TemplateValue {
public:
    enum class Kind { undefined, none, boolean, integer, number, string, list, mapping, namespaceObject };
    using List = std::vector<TemplateValue>;
    using Mapping = std::vector<std::pair<std::string, TemplateValue>>;

    TemplateValue() = default;  // undefined
    TemplateValue(std::nullptr_t) : kind_(Kind::none) {}
    TemplateValue(bool value) : kind_(Kind::boolean), integer_(value ? 1 : 0) {}
    TemplateValue(int value) : kind_(Kind::integer), integer_(value) {}
    TemplateValue(std::int64_t value) : kind_(Kind::integer), integer_(value) {}
    TemplateValue(double value) : kind_(Kind::number), number_(value) {}
    TemplateValue(const char* value) : TemplateValue(std::string(value)) {}
    TemplateValue(std::string value);
    TemplateValue(List value);
    TemplateValue(Mapping value);

    // Lists, mappings and namespaces nest at most this deep: copying, comparing, printing and
    // destroying a value recurse once per level. Building a deeper one throws ChatTemplateError.
    static constexpr int maximumDepth = 64;

    static TemplateValue makeNamespace(Mapping attributes);
    // Throws ChatTemplateError on malformed or too deeply nested JSON.
    static TemplateValue fromJson(std::string_view json);

    Kind kind() const { return kind_; }
    bool isUndefined() const { return kind_ == Kind::undefined; }
    bool isNone() const { return kind_ == Kind::none; }
    bool isString() const { return kind_ == Kind::string; }
    bool isNumeric() const { return kind_ == Kind::boolean || kind_ == Kind::integer || kind_ == Kind::number; }

    bool asBoolean() const { return integer_ != 0; }
    std::int64_t asInteger() const { return integer_; }
    double asNumber() const { return kind_ == Kind::number ? number_ : static_cast<double>(integer_); }
    const std::string& asString() const;
    const List& asList() const;
    // The entries of a mapping or the attributes of a namespace.
    const Mapping& asMapping() const;

    // The entry `key` of a mapping or namespace; undefined when absent.
    TemplateValue member(std::string_view key) const;
    // Assigns a namespace attribute; the value must be a namespace.
    void setAttribute(const std::string& key, TemplateValue value) const;

    // Python truthiness: undefined, none, false, zero and empty collections are false.
    bool truthy() const;
    // Python str(): how {{ value }} prints it. Throws ChatTemplateError past `maximumBytes`
    // (the same string held many times in a list prints far longer than it occupies).
    std::string toDisplayString(std::size_t maximumBytes = SIZE_MAX) const;
    // JSON text as Python's json.dumps(ensure_ascii=False) writes it; indent < 0 for one line.
    // Throws ChatTemplateError past `maximumBytes`.
    std::string toJson(int indent = -1, std::size_t maximumBytes = SIZE_MAX) const;
    int depth() const { return depth_; }

    friend bool operator==(const TemplateValue& a, const TemplateValue& b);

private:
    Kind kind_ = Kind::undefined;
    int depth_ = 0;
    std::int64_t integer_ = 0;
    double number_ = 0;
    std::shared_ptr<const std::string> string_;
    std::shared_ptr<const List> list_;
    std::shared_ptr<Mapping> mapping_;
};

}  // namespace murmurline
