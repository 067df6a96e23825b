#include "Inference/ChatTemplate/TemplateValue.h"

#include "Inference/ChatTemplate/ChatTemplateError.h"

#include "Inference/Core/ForeignJson.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace murmurline {
namespace {

const std::string emptyString;
const TemplateValue::List emptyList;
const TemplateValue::Mapping emptyMapping;

// Python's float repr: the shortest digits that round-trip, fixed notation for exponents
// from -4 to 15, "1e+16" style outside, and a ".0" on whole numbers.
std::string pythonFloat(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string scientific(buffer, result.ptr);
    const auto e = scientific.find('e');
    std::string mantissa = scientific.substr(0, e);
    const int exponent = std::stoi(scientific.substr(e + 1));
    std::string sign;
    if (mantissa[0] == '-') {
        sign = "-";
        mantissa.erase(0, 1);
    }
    std::string digits;
    for (char c : mantissa)
        if (c != '.') digits.push_back(c);
    if (exponent < -4 || exponent >= 16) {
        std::string out = sign + digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        char exponentText[16];
        std::snprintf(exponentText, sizeof exponentText, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
        return out + exponentText;
    }
    if (exponent < 0) return sign + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    const auto integerDigits = static_cast<std::size_t>(exponent + 1);
    if (digits.size() <= integerDigits) return sign + digits + std::string(integerDigits - digits.size(), '0') + ".0";
    return sign + digits.substr(0, integerDigits) + "." + digits.substr(integerDigits);
}

std::string pythonRepr(const std::string& text) {
    const bool hasSingle = text.find('\'') != std::string::npos;
    const bool hasDouble = text.find('"') != std::string::npos;
    const char quote = hasSingle && !hasDouble ? '"' : '\'';
    std::string out(1, quote);
    for (const char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c == quote) {
                out += '\\';
                out += c;
            } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned char>(c));
                out += escape;
            } else {
                out += c;
            }
        }
    }
    return out + quote;
}

std::string reprOf(const TemplateValue& value, std::size_t maximumBytes) {
    return value.isString() ? pythonRepr(value.asString()) : value.toDisplayString(maximumBytes);
}

void checkLength(const std::string& out, std::size_t maximumBytes) {
    if (out.size() > maximumBytes) throw ChatTemplateError("The value prints longer than the render's output budget allows.");
}

int depthOf(const TemplateValue::List& items) {
    int depth = 0;
    for (const auto& item : items) depth = std::max(depth, item.depth());
    return depth + 1;
}

int depthOf(const TemplateValue::Mapping& entries) {
    int depth = 0;
    for (const auto& entry : entries) depth = std::max(depth, entry.second.depth());
    return depth + 1;
}

int checkedDepth(int depth) {
    if (depth > TemplateValue::maximumDepth)
        throw ChatTemplateError("Lists and mappings nest deeper than " + std::to_string(TemplateValue::maximumDepth) + " levels.");
    return depth;
}

void appendJsonString(std::string& out, const std::string& text) {
    out += '"';
    for (const char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned char>(c));
                out += escape;
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

void appendJson(std::string& out, const TemplateValue& value, int indent, int depth, std::size_t maximumBytes) {
    checkLength(out, maximumBytes);
    const auto newline = [&](int level) {
        out += '\n';
        out.append(static_cast<std::size_t>(indent * level), ' ');
    };
    switch (value.kind()) {
    case TemplateValue::Kind::none: out += "null"; return;
    case TemplateValue::Kind::boolean: out += value.asBoolean() ? "true" : "false"; return;
    case TemplateValue::Kind::integer: out += std::to_string(value.asInteger()); return;
    case TemplateValue::Kind::number: {
        const double number = value.asNumber();
        out += std::isnan(number) ? "NaN" : std::isinf(number) ? (number > 0 ? "Infinity" : "-Infinity") : pythonFloat(number);
        return;
    }
    case TemplateValue::Kind::string: appendJsonString(out, value.asString()); return;
    case TemplateValue::Kind::list: {
        const auto& items = value.asList();
        if (items.empty()) {
            out += "[]";
            return;
        }
        out += '[';
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i > 0) out += indent >= 0 ? "," : ", ";
            if (indent >= 0) newline(depth + 1);
            appendJson(out, items[i], indent, depth + 1, maximumBytes);
        }
        if (indent >= 0) newline(depth);
        out += ']';
        return;
    }
    case TemplateValue::Kind::mapping: {
        const auto& entries = value.asMapping();
        if (entries.empty()) {
            out += "{}";
            return;
        }
        out += '{';
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (i > 0) out += indent >= 0 ? "," : ", ";
            if (indent >= 0) newline(depth + 1);
            appendJsonString(out, entries[i].first);
            out += ": ";
            appendJson(out, entries[i].second, indent, depth + 1, maximumBytes);
        }
        if (indent >= 0) newline(depth);
        out += '}';
        return;
    }
    case TemplateValue::Kind::undefined:
    case TemplateValue::Kind::namespaceObject: break;
    }
    throw ChatTemplateError("An undefined value or a namespace cannot be written as JSON.");
}

TemplateValue fromNlohmann(const nlohmann::ordered_json& json) {
    switch (json.type()) {
    case nlohmann::ordered_json::value_t::null: return nullptr;
    case nlohmann::ordered_json::value_t::boolean: return json.get<bool>();
    case nlohmann::ordered_json::value_t::number_integer:
    case nlohmann::ordered_json::value_t::number_unsigned: return json.get<std::int64_t>();
    case nlohmann::ordered_json::value_t::number_float: return json.get<double>();
    case nlohmann::ordered_json::value_t::string: return json.get<std::string>();
    case nlohmann::ordered_json::value_t::array: {
        TemplateValue::List items;
        for (const auto& item : json) items.push_back(fromNlohmann(item));
        return items;
    }
    case nlohmann::ordered_json::value_t::object: {
        TemplateValue::Mapping entries;
        for (const auto& [key, item] : json.items()) entries.emplace_back(key, fromNlohmann(item));
        return entries;
    }
    default: return {};
    }
}

}  // namespace

TemplateValue::TemplateValue(std::string value)
    : kind_(Kind::string), string_(std::make_shared<const std::string>(std::move(value))) {}
TemplateValue::TemplateValue(List value)
    : kind_(Kind::list), depth_(checkedDepth(depthOf(value))), list_(std::make_shared<const List>(std::move(value))) {}
TemplateValue::TemplateValue(Mapping value)
    : kind_(Kind::mapping), depth_(checkedDepth(depthOf(value))), mapping_(std::make_shared<Mapping>(std::move(value))) {}

TemplateValue TemplateValue::makeNamespace(Mapping attributes) {
    TemplateValue value(std::move(attributes));
    value.kind_ = Kind::namespaceObject;
    return value;
}

TemplateValue TemplateValue::fromJson(std::string_view json) {
    try {
        // Keys keep their order: templates print mappings in insertion order.
        return fromNlohmann(parseForeignJson<nlohmann::ordered_json>(json, maximumDepth));
    } catch (const nlohmann::json::exception& error) {
        throw ChatTemplateError(std::string("Template variables are not valid JSON: ") + error.what());
    } catch (const ForeignJsonTooDeep& error) {
        throw ChatTemplateError(std::string("Template variables are unusable: ") + error.what());
    }
}

const std::string& TemplateValue::asString() const { return string_ ? *string_ : emptyString; }
const TemplateValue::List& TemplateValue::asList() const { return list_ ? *list_ : emptyList; }
const TemplateValue::Mapping& TemplateValue::asMapping() const { return mapping_ ? *mapping_ : emptyMapping; }

TemplateValue TemplateValue::member(std::string_view key) const {
    for (const auto& [name, value] : asMapping())
        if (name == key) return value;
    return {};
}

void TemplateValue::setAttribute(const std::string& key, TemplateValue value) const {
    if (kind_ != Kind::namespaceObject) throw ChatTemplateError("Only a namespace takes attribute assignments.");
    // Values that already hold this namespace keep their recorded depth; the interpreter bounds
    // how many namespaces a render creates, which bounds the nesting built that way.
    checkedDepth(value.depth() + 1);
    for (auto& entry : *mapping_) {
        if (entry.first == key) {
            entry.second = std::move(value);
            return;
        }
    }
    mapping_->emplace_back(key, std::move(value));
}

bool TemplateValue::truthy() const {
    switch (kind_) {
    case Kind::undefined:
    case Kind::none: return false;
    case Kind::boolean:
    case Kind::integer: return integer_ != 0;
    case Kind::number: return number_ != 0;
    case Kind::string: return !asString().empty();
    case Kind::list: return !asList().empty();
    case Kind::mapping: return !asMapping().empty();
    case Kind::namespaceObject: return true;
    }
    return false;
}

std::string TemplateValue::toDisplayString(std::size_t maximumBytes) const {
    switch (kind_) {
    case Kind::undefined: return {};
    case Kind::none: return "None";
    case Kind::boolean: return integer_ != 0 ? "True" : "False";
    case Kind::integer: return std::to_string(integer_);
    case Kind::number: return pythonFloat(number_);
    case Kind::string: return asString();
    case Kind::list: {
        std::string out = "[";
        for (std::size_t i = 0; i < asList().size(); ++i) {
            out += (i > 0 ? ", " : "") + reprOf(asList()[i], maximumBytes);
            checkLength(out, maximumBytes);
        }
        return out + "]";
    }
    case Kind::mapping: {
        std::string out = "{";
        bool first = true;
        for (const auto& [key, value] : asMapping()) {
            out += (first ? "" : ", ") + pythonRepr(key) + ": " + reprOf(value, maximumBytes);
            checkLength(out, maximumBytes);
            first = false;
        }
        return out + "}";
    }
    case Kind::namespaceObject: return "<Namespace>";
    }
    return {};
}

std::string TemplateValue::toJson(int indent, std::size_t maximumBytes) const {
    std::string out;
    appendJson(out, *this, indent, 0, maximumBytes);
    checkLength(out, maximumBytes);
    return out;
}

bool operator==(const TemplateValue& a, const TemplateValue& b) {
    using Kind = TemplateValue::Kind;
    if (a.isNumeric() && b.isNumeric()) {
        if (a.kind() == Kind::number || b.kind() == Kind::number) return a.asNumber() == b.asNumber();
        return a.asInteger() == b.asInteger();
    }
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
    case Kind::undefined:
    case Kind::none: return true;
    case Kind::string: return a.asString() == b.asString();
    case Kind::list: return a.asList() == b.asList();
    case Kind::mapping: {
        if (a.asMapping().size() != b.asMapping().size()) return false;
        for (const auto& [key, value] : a.asMapping()) {
            bool found = false;
            for (const auto& [otherKey, otherValue] : b.asMapping())
                if (otherKey == key) {
                    found = otherValue == value;
                    break;
                }
            if (!found) return false;
        }
        return true;
    }
    case Kind::namespaceObject: return a.mapping_ == b.mapping_;
    default: return false;
    }
}

}  // namespace murmurline
