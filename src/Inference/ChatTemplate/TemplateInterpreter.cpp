#include "Inference/ChatTemplate/TemplateInterpreter.h"

#include "Inference/ChatTemplate/ChatTemplateError.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <unordered_map>

namespace murmurline {
namespace {

using Kind = TemplateValue::Kind;
using Expression = TemplateSyntax::Expression;
using Statement = TemplateSyntax::Statement;
using Position = TemplateSyntax::Position;
using Value = TemplateValue;

[[noreturn]] void fail(Position position, const std::string& message) {
    throw ChatTemplateError(message + " at line " + std::to_string(position.line) + ", column " +
                            std::to_string(position.column) + ".");
}

std::string kindName(const Value& value) {
    switch (value.kind()) {
    case Kind::undefined: return "undefined";
    case Kind::none: return "none";
    case Kind::boolean: return "boolean";
    case Kind::integer: return "integer";
    case Kind::number: return "float";
    case Kind::string: return "string";
    case Kind::list: return "list";
    case Kind::mapping: return "mapping";
    case Kind::namespaceObject: return "namespace";
    }
    return "value";
}

// Strings are indexed, sliced and searched by code point, as the host language does.
std::vector<std::string> codePoints(const std::string& text) {
    std::vector<std::string> points;
    std::int32_t i = 0;
    const auto length = static_cast<std::int32_t>(text.size());
    while (i < length) {
        const auto start = i;
        UChar32 c = 0;
        U8_NEXT(text.data(), i, length, c);
        points.push_back(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
    return points;
}

std::int64_t codePointCount(std::string_view text) {
    return std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
}

using CaseMapping = UChar32 (*)(UChar32);

std::string mapCodePoints(const std::string& text, const std::function<UChar32(UChar32, std::size_t)>& mapping) {
    std::string out;
    std::int32_t i = 0;
    std::size_t index = 0;
    const auto length = static_cast<std::int32_t>(text.size());
    while (i < length) {
        UChar32 c = 0;
        U8_NEXT(text.data(), i, length, c);
        if (c < 0) c = 0xFFFD;
        const UChar32 mapped = mapping(c, index++);
        char buffer[4];
        std::int32_t written = 0;
        U8_APPEND_UNSAFE(buffer, written, mapped);
        out.append(buffer, static_cast<std::size_t>(written));
    }
    return out;
}

std::string upper(const std::string& text) { return mapCodePoints(text, [](UChar32 c, std::size_t) { return u_toupper(c); }); }
std::string lower(const std::string& text) { return mapCodePoints(text, [](UChar32 c, std::size_t) { return u_tolower(c); }); }
std::string capitalize(const std::string& text) {
    return mapCodePoints(text, [](UChar32 c, std::size_t index) { return index == 0 ? u_totitle(c) : u_tolower(c); });
}
std::string title(const std::string& text) {
    bool previousCased = false;
    return mapCodePoints(text, [&](UChar32 c, std::size_t) {
        const bool cased = u_hasBinaryProperty(c, UCHAR_CASED);
        const UChar32 mapped = cased ? (previousCased ? u_tolower(c) : u_totitle(c)) : c;
        previousCased = cased;
        return mapped;
    });
}

bool isPythonSpace(UChar32 c) { return u_isUWhiteSpace(c) || (c >= 0x1C && c <= 0x1F); }

// str.strip and its sides: with no characters given, white space.
std::string strip(const std::string& text, const std::optional<std::string>& characters, bool left, bool right) {
    const auto points = codePoints(text);
    const auto set = characters ? codePoints(*characters) : std::vector<std::string>{};
    auto strippable = [&](const std::string& point) {
        if (characters) return std::find(set.begin(), set.end(), point) != set.end();
        UChar32 c = 0;
        std::int32_t i = 0;
        U8_NEXT(point.data(), i, static_cast<std::int32_t>(point.size()), c);
        return isPythonSpace(c);
    };
    std::size_t begin = 0, end = points.size();
    if (left)
        while (begin < end && strippable(points[begin])) ++begin;
    if (right)
        while (end > begin && strippable(points[end - 1])) --end;
    std::string out;
    for (auto i = begin; i < end; ++i) out += points[i];
    return out;
}

Value splitString(const std::string& text, const std::optional<std::string>& separator, std::int64_t maximum, bool fromRight,
                  Position position) {
    Value::List parts;
    if (!separator) {
        // White-space split: runs of white space separate, and no empty parts.
        const auto points = codePoints(text);
        std::vector<std::pair<std::size_t, std::size_t>> words;
        std::size_t i = 0;
        auto space = [&](std::size_t k) {
            UChar32 c = 0;
            std::int32_t j = 0;
            U8_NEXT(points[k].data(), j, static_cast<std::int32_t>(points[k].size()), c);
            return isPythonSpace(c);
        };
        while (i < points.size()) {
            while (i < points.size() && space(i)) ++i;
            if (i == points.size()) break;
            auto j = i;
            while (j < points.size() && !space(j)) ++j;
            words.emplace_back(i, j);
            i = j;
        }
        auto join = [&](std::size_t from, std::size_t to) {
            std::string out;
            for (auto k = from; k < to; ++k) out += points[k];
            return out;
        };
        if (maximum < 0 || static_cast<std::size_t>(maximum) >= words.size()) {
            for (const auto& [from, to] : words) parts.emplace_back(join(from, to));
        } else if (!fromRight) {
            for (std::size_t w = 0; w < static_cast<std::size_t>(maximum); ++w) parts.emplace_back(join(words[w].first, words[w].second));
            if (maximum < static_cast<std::int64_t>(words.size()))
                parts.emplace_back(strip(join(words[static_cast<std::size_t>(maximum)].first, points.size()), std::nullopt, false, true));
        } else {
            const auto keep = words.size() - static_cast<std::size_t>(maximum);
            parts.emplace_back(strip(join(0, words[keep - 1].second), std::nullopt, true, false));
            for (auto w = keep; w < words.size(); ++w) parts.emplace_back(join(words[w].first, words[w].second));
        }
        return parts;
    }
    if (separator->empty()) fail(position, "split() was given an empty separator");
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (true) {
        const auto found = text.find(*separator, start);
        if (found == std::string::npos) break;
        pieces.push_back(text.substr(start, found - start));
        start = found + separator->size();
    }
    pieces.push_back(text.substr(start));
    if (maximum >= 0 && pieces.size() > static_cast<std::size_t>(maximum) + 1) {
        const auto count = static_cast<std::size_t>(maximum);
        std::vector<std::string> merged;
        auto joinRange = [&](std::size_t from, std::size_t to) {
            std::string out;
            for (auto k = from; k < to; ++k) out += (k > from ? *separator : "") + pieces[k];
            return out;
        };
        if (!fromRight) {
            for (std::size_t k = 0; k < count; ++k) merged.push_back(pieces[k]);
            merged.push_back(joinRange(count, pieces.size()));
        } else {
            merged.push_back(joinRange(0, pieces.size() - count));
            for (auto k = pieces.size() - count; k < pieces.size(); ++k) merged.push_back(pieces[k]);
        }
        pieces = std::move(merged);
    }
    for (auto& piece : pieces) parts.emplace_back(std::move(piece));
    return parts;
}

std::string replaceAll(const std::string& text, const std::string& old, const std::string& replacement, std::int64_t count) {
    std::string out;
    if (old.empty()) {
        const auto points = codePoints(text);
        std::int64_t done = 0;
        for (const auto& point : points) {
            if (count < 0 || done < count) {
                out += replacement;
                ++done;
            }
            out += point;
        }
        if (count < 0 || done < count) out += replacement;
        return out;
    }
    std::size_t start = 0;
    std::int64_t done = 0;
    while (count < 0 || done < count) {
        const auto found = text.find(old, start);
        if (found == std::string::npos) break;
        out += text.substr(start, found - start) + replacement;
        start = found + old.size();
        ++done;
    }
    return out + text.substr(start);
}

// Python's slice of a sequence of `length`: the indices it selects, in order.
std::vector<std::size_t> sliceIndices(std::int64_t length, const std::optional<std::int64_t>& startArgument,
                                      const std::optional<std::int64_t>& stopArgument, std::int64_t step, Position position) {
    if (step == 0) fail(position, "A slice step cannot be zero");
    auto clamp = [&](std::optional<std::int64_t> value, std::int64_t fallback, std::int64_t low, std::int64_t high) {
        if (!value) return fallback;
        auto v = *value < 0 ? *value + length : *value;
        return std::clamp(v, low, high);
    };
    std::vector<std::size_t> indices;
    if (step > 0) {
        const auto start = clamp(startArgument, 0, 0, length);
        const auto stop = clamp(stopArgument, length, 0, length);
        for (auto i = start; i < stop; i = step < stop - i ? i + step : stop) indices.push_back(static_cast<std::size_t>(i));
    } else {
        const auto start = clamp(startArgument, length - 1, -1, length - 1);
        const auto stop = clamp(stopArgument, -1, -1, length - 1);
        // i - stop > 0 here, and -step > 0 unless step is the lowest integer, which no index reaches.
        for (auto i = start; i > stop; i = step > stop - i ? i + step : stop) indices.push_back(static_cast<std::size_t>(i));
    }
    return indices;
}

std::optional<std::int64_t> normalizedIndex(std::int64_t index, std::int64_t length) {
    if (index < 0) index += length;
    if (index < 0 || index >= length) return std::nullopt;
    return index;
}

double floorDivide(double a, double b) { return std::floor(a / b); }

class Arguments {
public:
    Arguments(std::string what, Position position, std::vector<Value> positional, std::vector<std::pair<std::string, Value>> keywords)
        : what_(std::move(what)), position_(position), positional_(std::move(positional)), keywords_(std::move(keywords)) {}

    // The argument at `index` or named `name`; undefined when not given.
    Value get(std::size_t index, std::string_view name) const {
        if (index < positional_.size()) return positional_[index];
        for (const auto& [key, value] : keywords_)
            if (key == name) return value;
        return {};
    }
    std::optional<std::string> optionalString(std::size_t index, std::string_view name) const {
        const auto value = get(index, name);
        if (value.isUndefined() || value.isNone()) return std::nullopt;
        if (!value.isString()) fail(position_, what_ + " expects a string for '" + std::string(name) + "'");
        return value.asString();
    }
    std::string string(std::size_t index, std::string_view name) const {
        const auto value = optionalString(index, name);
        if (!value) fail(position_, what_ + " needs the argument '" + std::string(name) + "'");
        return *value;
    }
    std::int64_t integer(std::size_t index, std::string_view name, std::int64_t fallback) const {
        const auto value = get(index, name);
        if (value.isUndefined() || value.isNone()) return fallback;
        if (value.kind() != Kind::integer && value.kind() != Kind::boolean)
            fail(position_, what_ + " expects an integer for '" + std::string(name) + "'");
        return value.asInteger();
    }
    void atMost(std::size_t count) const {
        if (positional_.size() > count) fail(position_, what_ + " takes at most " + std::to_string(count) + " arguments");
    }
    const std::vector<std::pair<std::string, Value>>& keywords() const { return keywords_; }

private:
    std::string what_;
    Position position_;
    std::vector<Value> positional_;
    std::vector<std::pair<std::string, Value>> keywords_;
};

enum class Flow { normal, breakLoop, continueLoop };

// One render's budget. The template comes with the model, so it may loop, recurse or build
// text without end; the Qwen3 template renders each of its reference chats in under a thousand
// steps and 7 KB of built text, and a prompt is a few hundred kilobytes at most. Work proportional to the size of a string or list counts one
// step per 64 bytes or 4 items.
constexpr std::int64_t maximumSteps = 1'000'000;
// Bytes of strings (and 16 per list item) that one render may build, output included.
constexpr std::size_t maximumBuiltBytes = 16 << 20;
// Stack that one render may use. The renderer runs on threads whose stack size it does not
// choose; half a megabyte is below any of them, and far more than a real template needs.
// AddressSanitizer's frames are several times larger (and its threads' stacks as large).
#if defined(__SANITIZE_ADDRESS__)
constexpr std::uintptr_t maximumStackBytes = 4 << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr std::uintptr_t maximumStackBytes = 4 << 20;
#else
constexpr std::uintptr_t maximumStackBytes = 512 << 10;
#endif
#else
constexpr std::uintptr_t maximumStackBytes = 512 << 10;
#endif
// Each namespace can carry a nested value past the depth recorded in the values holding it.
constexpr int maximumNamespaces = 64;

// Checked integer arithmetic: the template language's integers do not overflow, ours fail.
std::int64_t checkedIntegerOperation(const std::string& op, std::int64_t a, std::int64_t b, Position position) {
    std::int64_t result = 0;
    bool overflow = false;
    if (op == "+") overflow = __builtin_add_overflow(a, b, &result);
    else if (op == "-") overflow = __builtin_sub_overflow(a, b, &result);
    else if (op == "*") overflow = __builtin_mul_overflow(a, b, &result);
    else if (op == "//") {
        if (b == -1) overflow = __builtin_sub_overflow(std::int64_t{0}, a, &result);
        else {
            const auto quotient = a / b;
            result = (a % b != 0 && ((a < 0) != (b < 0))) ? quotient - 1 : quotient;
        }
    } else if (op == "%") {
        // x % -1 is 0; computing it would trap on the lowest integer.
        if (b == -1) return 0;
        const auto remainder = a % b;
        result = remainder != 0 && ((remainder < 0) != (b < 0)) ? remainder + b : remainder;
    } else if (op == "**") {
        result = 1;
        for (std::int64_t i = 0; i < b && !overflow; ++i) overflow = __builtin_mul_overflow(result, a, &result);
    }
    if (overflow) fail(position, "The result of '" + op + "' is too large for an integer");
    return result;
}

class Interpreter {
public:
    explicit Interpreter(const Value::Mapping& variables) : stackBase_(reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0))) {
        scopes_.emplace_back();
        for (const auto& [name, value] : variables) scopes_.back()[name] = value;
    }

    std::string run(const TemplateSyntax::Body& body) {
        std::string out;
        execute(body, out);
        return out;
    }

private:
    using Scope = std::unordered_map<std::string, Value>;

    Flow execute(const TemplateSyntax::Body& body, std::string& out) {
        for (const auto& statement : body) {
            const auto flow = execute(*statement, out);
            if (flow != Flow::normal) return flow;
        }
        return Flow::normal;
    }

    // Every statement and expression passes here, so it bounds both time and recursion.
    void step(Position position, std::int64_t units = 1) {
        steps_ += units;
        if (steps_ > maximumSteps)
            fail(position, "The template takes more than " + std::to_string(maximumSteps) + " steps to render");
        const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
        if ((here > stackBase_ ? here - stackBase_ : stackBase_ - here) > maximumStackBytes)
            fail(position, "The template nests too deeply to render");
    }

    // Work in proportion to `bytes` bytes of text.
    void scan(std::size_t bytes, Position position) { step(position, static_cast<std::int64_t>(bytes / 64)); }

    void charge(std::size_t bytes, Position position) {
        if (bytes > maximumBuiltBytes - builtBytes_)
            fail(position, "The template builds more than " + std::to_string(maximumBuiltBytes >> 20) + " MB of text");
        builtBytes_ += bytes;
    }

    std::size_t remainingBytes() const { return maximumBuiltBytes - builtBytes_; }

    // What a value just built costs: its text, or its items.
    void chargeBuilt(const Value& value, Position position) {
        if (value.isString()) {
            charge(value.asString().size(), position);
            scan(value.asString().size(), position);
        } else if (value.kind() == Kind::list) {
            charge(value.asList().size() * 16, position);
            step(position, static_cast<std::int64_t>(value.asList().size() / 4));
        } else if (value.kind() == Kind::mapping) {
            charge(value.asMapping().size() * 16, position);
            step(position, static_cast<std::int64_t>(value.asMapping().size() / 4));
        }
    }

    std::string display(const Value& value, Position position) {
        try {
            return value.toDisplayString(remainingBytes());
        } catch (const ChatTemplateError& error) {
            fail(position, error.what());
        }
    }

    void emit(std::string& out, const std::string& text, Position position) {
        charge(text.size(), position);
        scan(text.size(), position);
        out += text;
    }

    Flow execute(const Statement& statement, std::string& out) {
        step(statement.position);
        switch (statement.kind) {
        case Statement::Kind::text: emit(out, statement.text, statement.position); return Flow::normal;
        case Statement::Kind::output: emit(out, display(evaluate(*statement.expression), statement.position), statement.position); return Flow::normal;
        case Statement::Kind::conditional:
            for (const auto& branch : statement.branches)
                if (!branch.condition || evaluate(*branch.condition).truthy()) return execute(branch.body, out);
            return Flow::normal;
        case Statement::Kind::loop: executeLoop(statement, out); return Flow::normal;
        case Statement::Kind::assignment: assign(statement, evaluate(*statement.expression)); return Flow::normal;
        case Statement::Kind::blockAssignment: {
            std::string captured;
            execute(statement.body, captured);
            assign(statement, Value(std::move(captured)));
            return Flow::normal;
        }
        case Statement::Kind::breakLoop:
        case Statement::Kind::continueLoop:
            if (loopDepth_ == 0) fail(statement.position, "{% break %} and {% continue %} belong inside a loop");
            return statement.kind == Statement::Kind::breakLoop ? Flow::breakLoop : Flow::continueLoop;
        case Statement::Kind::passThrough: return execute(statement.body, out);
        case Statement::Kind::macro: macros_[statement.text] = &statement; return Flow::normal;
        }
        return Flow::normal;
    }

    void assign(const Statement& statement, Value value) {
        if (!statement.attribute.empty()) {
            const auto target = lookup(statement.targets[0]);
            if (target.kind() != Kind::namespaceObject)
                fail(statement.position, "Cannot assign the attribute '" + statement.attribute + "' of a " + kindName(target) +
                                             "; only a namespace takes attributes");
            try {
                target.setAttribute(statement.attribute, std::move(value));
            } catch (const ChatTemplateError& error) {
                fail(statement.position, error.what());
            }
            return;
        }
        if (statement.targets.size() == 1) {
            scopes_.back()[statement.targets[0]] = std::move(value);
            return;
        }
        bind(statement.targets, value, statement.position);
    }

    void bind(const std::vector<std::string>& targets, const Value& value, Position position) {
        if (targets.size() == 1) {
            scopes_.back()[targets[0]] = value;
            return;
        }
        if (value.kind() != Kind::list || value.asList().size() != targets.size())
            fail(position, "Cannot unpack a " + kindName(value) + " into " + std::to_string(targets.size()) + " names");
        for (std::size_t i = 0; i < targets.size(); ++i) scopes_.back()[targets[i]] = value.asList()[i];
    }

    Value lookup(const std::string& name) const {
        for (auto scope = scopes_.rbegin(); scope != scopes_.rend(); ++scope) {
            const auto found = scope->find(name);
            if (found != scope->end()) return found->second;
        }
        return {};
    }

    bool isBound(const std::string& name) const {
        return std::any_of(scopes_.begin(), scopes_.end(), [&](const Scope& scope) { return scope.contains(name); });
    }

    Value::List iterate(const Value& value, Position position) {
        // Iterating copies the items: work, though no new text.
        if (value.kind() == Kind::list) step(position, static_cast<std::int64_t>(value.asList().size() / 4));
        if (value.kind() == Kind::mapping) step(position, static_cast<std::int64_t>(value.asMapping().size() / 4));
        if (value.isString()) scan(value.asString().size() * 16, position);
        switch (value.kind()) {
        case Kind::undefined: return {};
        case Kind::list: return value.asList();
        case Kind::mapping: {
            Value::List keys;
            for (const auto& entry : value.asMapping()) keys.emplace_back(entry.first);
            return keys;
        }
        case Kind::string: {
            Value::List characters;
            for (auto& point : codePoints(value.asString())) characters.emplace_back(std::move(point));
            return characters;
        }
        default: fail(position, "Cannot iterate over a " + kindName(value));
        }
    }

    void executeLoop(const Statement& statement, std::string& out) {
        auto items = iterate(evaluate(*statement.expression), statement.expression->position);
        if (statement.filter) {
            Value::List kept;
            for (const auto& item : items) {
                scopes_.emplace_back();
                bind(statement.targets, item, statement.position);
                const bool keep = evaluate(*statement.filter).truthy();
                scopes_.pop_back();
                if (keep) kept.push_back(item);
            }
            items = std::move(kept);
        }
        if (items.empty()) {
            execute(statement.elseBody, out);
            return;
        }
        ++loopDepth_;
        const auto length = static_cast<std::int64_t>(items.size());
        for (std::int64_t i = 0; i < length; ++i) {
            scopes_.emplace_back();
            bind(statement.targets, items[static_cast<std::size_t>(i)], statement.position);
            scopes_.back()["loop"] = Value(Value::Mapping{
                {"index", Value(i + 1)},
                {"index0", Value(i)},
                {"revindex", Value(length - i)},
                {"revindex0", Value(length - i - 1)},
                {"first", Value(i == 0)},
                {"last", Value(i == length - 1)},
                {"length", Value(length)},
                {"depth", Value(static_cast<std::int64_t>(loopDepth_))},
                {"depth0", Value(static_cast<std::int64_t>(loopDepth_ - 1))},
                {"previtem", i > 0 ? items[static_cast<std::size_t>(i - 1)] : Value()},
                {"nextitem", i + 1 < length ? items[static_cast<std::size_t>(i + 1)] : Value()},
            });
            const auto flow = execute(statement.body, out);
            scopes_.pop_back();
            if (flow == Flow::breakLoop) break;
        }
        --loopDepth_;
    }

    Value evaluate(const Expression& expression) {
        step(expression.position);
        switch (expression.kind) {
        case Expression::Kind::literal:
        case Expression::Kind::name:
        case Expression::Kind::attribute:
        case Expression::Kind::subscript:
        case Expression::Kind::test: return evaluateShared(expression);
        default: {
            // Everything else builds a new value.
            auto value = evaluateShared(expression);
            chargeBuilt(value, expression.position);
            return value;
        }
        }
    }

    Value evaluateShared(const Expression& expression) {
        switch (expression.kind) {
        case Expression::Kind::literal: return expression.value;
        case Expression::Kind::name: return lookup(expression.name);
        case Expression::Kind::attribute: {
            const auto subject = evaluate(*expression.operands[0]);
            if (subject.isUndefined())
                fail(expression.position, "Cannot read '" + expression.name + "' of an undefined value");
            return subject.member(expression.name);
        }
        case Expression::Kind::subscript: return subscript(evaluate(*expression.operands[0]), evaluate(*expression.operands[1]), expression.position);
        case Expression::Kind::slice: return slice(expression);
        case Expression::Kind::call: return call(expression);
        case Expression::Kind::filter: return filter(expression);
        case Expression::Kind::test: {
            const bool result = test(expression);
            return Value(expression.negated ? !result : result);
        }
        case Expression::Kind::unary: {
            const auto operand = evaluate(*expression.operands[0]);
            if (expression.name == "not") return Value(!operand.truthy());
            if (!operand.isNumeric()) fail(expression.position, "Unary '" + expression.name + "' needs a number, not a " + kindName(operand));
            if (expression.name == "+") return operand.kind() == Kind::boolean ? Value(operand.asInteger()) : operand;
            if (operand.kind() == Kind::number) return Value(-operand.asNumber());
            return Value(checkedIntegerOperation("-", 0, operand.asInteger(), expression.position));
        }
        case Expression::Kind::binary: return binary(expression);
        case Expression::Kind::conditional:
            if (evaluate(*expression.operands[1]).truthy()) return evaluate(*expression.operands[0]);
            return expression.operands[2] ? evaluate(*expression.operands[2]) : Value();
        case Expression::Kind::list: {
            Value::List items;
            for (const auto& operand : expression.operands) items.push_back(evaluate(*operand));
            return built(std::move(items), expression.position);
        }
        case Expression::Kind::mapping: {
            Value::Mapping entries;
            for (std::size_t i = 0; i + 1 < expression.operands.size(); i += 2) {
                const auto key = evaluate(*expression.operands[i]);
                if (!key.isString()) fail(expression.operands[i]->position, "Mapping keys must be strings");
                auto value = evaluate(*expression.operands[i + 1]);
                auto existing = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == key.asString(); });
                if (existing != entries.end()) existing->second = std::move(value);
                else entries.emplace_back(key.asString(), std::move(value));
            }
            return built(std::move(entries), expression.position);
        }
        }
        return {};
    }

    // A list or mapping value, or the template's error where it nests too deeply.
    template <typename Items>
    static Value built(Items items, Position position) {
        try {
            return Value(std::move(items));
        } catch (const ChatTemplateError& error) {
            fail(position, error.what());
        }
    }

    Value subscript(const Value& subject, const Value& key, Position position) {
        switch (subject.kind()) {
        case Kind::undefined: fail(position, "Cannot subscript an undefined value");
        case Kind::mapping:
        case Kind::namespaceObject:
            return key.isString() ? subject.member(key.asString()) : Value();
        case Kind::list:
        case Kind::string: {
            if (key.kind() != Kind::integer && key.kind() != Kind::boolean)
                fail(position, "A " + kindName(subject) + " index must be an integer, not a " + kindName(key));
            if (subject.kind() == Kind::list) {
                const auto index = normalizedIndex(key.asInteger(), static_cast<std::int64_t>(subject.asList().size()));
                return index ? subject.asList()[static_cast<std::size_t>(*index)] : Value();
            }
            scan(subject.asString().size() * 16, position);
            const auto points = codePoints(subject.asString());
            const auto index = normalizedIndex(key.asInteger(), static_cast<std::int64_t>(points.size()));
            return index ? Value(points[static_cast<std::size_t>(*index)]) : Value();
        }
        default: return {};
        }
    }

    Value slice(const Expression& expression) {
        const auto subject = evaluate(*expression.operands[0]);
        auto bound = [&](std::size_t i) -> std::optional<std::int64_t> {
            if (!expression.operands[i]) return std::nullopt;
            const auto value = evaluate(*expression.operands[i]);
            if (value.isNone()) return std::nullopt;
            if (value.kind() != Kind::integer && value.kind() != Kind::boolean)
                fail(expression.operands[i]->position, "Slice bounds must be integers");
            return value.asInteger();
        };
        const auto start = bound(1), stop = bound(2), stride = bound(3);
        if (subject.kind() == Kind::list) {
            Value::List items;
            for (const auto i : sliceIndices(static_cast<std::int64_t>(subject.asList().size()), start, stop, stride.value_or(1), expression.position))
                items.push_back(subject.asList()[i]);
            return built(std::move(items), expression.position);
        }
        if (subject.kind() == Kind::string) {
            scan(subject.asString().size() * 16, expression.position);
            const auto points = codePoints(subject.asString());
            std::string text;
            for (const auto i : sliceIndices(static_cast<std::int64_t>(points.size()), start, stop, stride.value_or(1), expression.position))
                text += points[i];
            return text;
        }
        fail(expression.position, "Cannot slice a " + kindName(subject));
    }

    Arguments arguments(const Expression& expression, std::string what) {
        std::vector<Value> positional;
        for (std::size_t i = 1; i < expression.operands.size(); ++i) positional.push_back(evaluate(*expression.operands[i]));
        std::vector<std::pair<std::string, Value>> keywords;
        for (const auto& [name, value] : expression.keywords) keywords.emplace_back(name, evaluate(*value));
        return Arguments(std::move(what), expression.position, std::move(positional), std::move(keywords));
    }

    Value call(const Expression& expression) {
        const auto& callee = *expression.operands[0];
        if (callee.kind == Expression::Kind::attribute) {
            const auto subject = evaluate(*callee.operands[0]);
            return method(subject, callee.name, arguments(expression, callee.name + "()"), expression.position);
        }
        if (callee.kind == Expression::Kind::name && !isBound(callee.name)) {
            const auto& name = callee.name;
            auto args = arguments(expression, name + "()");
            if (const auto macro = macros_.find(name); macro != macros_.end()) return callMacro(*macro->second, args, expression);
            if (name == "raise_exception") {
                fail(expression.position,
                     "The chat template raised an error: \"" + display(args.get(0, "message"), expression.position) + "\"");
            }
            if (name == "namespace") {
                if (++namespaces_ > maximumNamespaces)
                    fail(expression.position, "The template creates more than " + std::to_string(maximumNamespaces) + " namespaces");
                Value::Mapping attributes;
                const auto initial = args.get(0, "");
                if (initial.kind() == Kind::mapping) attributes = initial.asMapping();
                for (const auto& [key, value] : args.keywords()) attributes.emplace_back(key, value);
                try {
                    return Value::makeNamespace(std::move(attributes));
                } catch (const ChatTemplateError& error) {
                    fail(expression.position, error.what());
                }
            }
            if (name == "dict") {
                Value::Mapping entries;
                for (const auto& [key, value] : args.keywords()) entries.emplace_back(key, value);
                return built(std::move(entries), expression.position);
            }
            if (name == "range") {
                args.atMost(3);
                const auto first = args.integer(0, "start", 0);
                const bool single = args.get(1, "stop").isUndefined();
                const auto start = single ? 0 : first;
                const auto stop = single ? first : args.integer(1, "stop", 0);
                const auto step = args.integer(2, "step", 1);
                if (step == 0) fail(expression.position, "range() step cannot be zero");
                // Counted in 128 bits first: stepping towards a bound near the integer limits
                // would overflow.
                const __int128 span = step > 0 ? static_cast<__int128>(stop) - start : static_cast<__int128>(start) - stop;
                const __int128 stride = step > 0 ? static_cast<__int128>(step) : -static_cast<__int128>(step);
                const __int128 count = span <= 0 ? 0 : (span - 1) / stride + 1;
                if (count > 100000) fail(expression.position, "range() is too long");
                Value::List items;
                for (__int128 k = 0; k < count; ++k) items.emplace_back(static_cast<std::int64_t>(start + k * step));
                return items;
            }
            fail(expression.position, "Unsupported function '" + name + "'");
        }
        fail(expression.position, "Only methods and the functions namespace, range, dict and raise_exception can be called");
    }

    // A macro sees the template's top-level variables and its parameters, not the caller's
    // locals; it returns what its body renders.
    Value callMacro(const Statement& macro, const Arguments& args, const Expression& call) {
        if (callDepth_ >= maximumCallDepth) fail(call.position, "The macro '" + macro.text + "' recurses too deeply");
        const auto given = call.operands.size() - 1;
        if (given > macro.targets.size()) fail(call.position, "The macro '" + macro.text + "' takes at most " +
                                                                  std::to_string(macro.targets.size()) +
                                                                  (macro.targets.size() == 1 ? " argument" : " arguments"));
        for (const auto& [keyword, value] : args.keywords())
            if (std::find(macro.targets.begin(), macro.targets.end(), keyword) == macro.targets.end())
                fail(call.position, "The macro '" + macro.text + "' has no parameter '" + keyword + "'");
        Scope parameters;
        for (std::size_t i = 0; i < macro.targets.size(); ++i) {
            auto value = args.get(i, macro.targets[i]);
            if (value.isUndefined() && macro.defaults[i]) value = evaluate(*macro.defaults[i]);
            parameters[macro.targets[i]] = std::move(value);
        }
        struct CallFrame {
            Interpreter& interpreter;
            std::vector<Scope> callerScopes;
            int callerLoopDepth;
            ~CallFrame() {
                interpreter.scopes_.swap(callerScopes);
                interpreter.loopDepth_ = callerLoopDepth;
                --interpreter.callDepth_;
            }
        } frame{*this, {}, loopDepth_};
        ++callDepth_;
        frame.callerScopes.swap(scopes_);
        scopes_.push_back(frame.callerScopes.front());
        scopes_.push_back(std::move(parameters));
        loopDepth_ = 0;
        std::string out;
        execute(macro.body, out);
        return out;
    }

    Value method(const Value& subject, const std::string& name, const Arguments& args, Position position) {
        if (subject.isUndefined()) fail(position, "Cannot call '" + name + "' on an undefined value");
        if (subject.isString()) return stringMethod(subject.asString(), name, args, position);
        if (subject.kind() == Kind::mapping) {
            if (name == "get") {
                const auto key = args.get(0, "key");
                const auto found = key.isString() ? subject.member(key.asString()) : Value();
                if (!found.isUndefined()) return found;
                const auto fallback = args.get(1, "default");
                return fallback.isUndefined() ? Value(nullptr) : fallback;
            }
            if (name == "items" || name == "keys" || name == "values") {
                Value::List items;
                for (const auto& [key, value] : subject.asMapping()) {
                    if (name == "items") items.emplace_back(Value::List{Value(key), value});
                    else if (name == "keys") items.emplace_back(key);
                    else items.push_back(value);
                }
                return items;
            }
        }
        fail(position, "Unsupported method '" + name + "' on a " + kindName(subject));
    }

    Value stringMethod(const std::string& text, const std::string& name, const Arguments& args, Position position) {
        scan(text.size() * 16, position);
        if (name == "startswith" || name == "endswith") {
            const auto affix = args.get(0, "prefix");
            std::vector<std::string> options;
            if (affix.isString()) options.push_back(affix.asString());
            else if (affix.kind() == Kind::list)
                for (const auto& option : affix.asList()) options.push_back(option.toDisplayString());
            else fail(position, name + "() expects a string or a tuple of strings");
            const bool starts = name == "startswith";
            return Value(std::any_of(options.begin(), options.end(), [&](const std::string& o) {
                return starts ? text.starts_with(o) : text.ends_with(o);
            }));
        }
        if (name == "strip" || name == "lstrip" || name == "rstrip") {
            args.atMost(1);
            return strip(text, args.optionalString(0, "chars"), name != "rstrip", name != "lstrip");
        }
        if (name == "split" || name == "rsplit") {
            args.atMost(2);
            return splitString(text, args.optionalString(0, "sep"), args.integer(1, "maxsplit", -1), name == "rsplit", position);
        }
        if (name == "splitlines") {
            Value::List lines;
            std::size_t start = 0;
            while (start < text.size()) {
                const auto end = text.find('\n', start);
                if (end == std::string::npos) {
                    lines.emplace_back(text.substr(start));
                    break;
                }
                lines.emplace_back(text.substr(start, end - start));
                start = end + 1;
            }
            return lines;
        }
        if (name == "upper") return upper(text);
        if (name == "lower") return lower(text);
        if (name == "title") return title(text);
        if (name == "capitalize") return capitalize(text);
        if (name == "replace") return replaced(text, args, position);
        if (name == "find" || name == "rfind" || name == "count") {
            const auto needle = args.string(0, "sub");
            if (name == "count") {
                if (needle.empty()) return Value(codePointCount(text) + 1);
                std::int64_t count = 0;
                for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
                return Value(count);
            }
            const auto at = name == "find" ? text.find(needle) : text.rfind(needle);
            return Value(at == std::string::npos ? std::int64_t{-1} : codePointCount(std::string_view(text).substr(0, at)));
        }
        if (name == "join") {
            const auto items = iterate(args.get(0, "iterable"), position);
            std::string out;
            for (std::size_t i = 0; i < items.size(); ++i) {
                if (!items[i].isString()) fail(position, "join() expects strings, not a " + kindName(items[i]));
                out += (i > 0 ? text : "") + items[i].asString();
                if (out.size() > remainingBytes()) charge(out.size(), position);
            }
            return out;
        }
        if (name == "isspace" || name == "isdigit" || name == "isalpha" || name == "isalnum") {
            if (text.empty()) return Value(false);
            bool all = true;
            mapCodePoints(text, [&](UChar32 c, std::size_t) {
                const bool ok = name == "isspace" ? isPythonSpace(c)
                              : name == "isdigit" ? u_isdigit(c) != 0
                              : name == "isalpha" ? u_isalpha(c) != 0
                                                  : (u_isalnum(c) != 0);
                all = all && ok;
                return c;
            });
            return Value(all);
        }
        fail(position, "Unsupported string method '" + name + "'");
    }

    // replace() with the result bounded as it grows: a short text can expand enormously.
    std::string replaced(const std::string& text, const Arguments& args, Position position) {
        const auto old = args.string(0, "old"), replacement = args.string(1, "new");
        const auto count = args.integer(2, "count", -1);
        const auto occurrences = old.empty() ? codePointCount(text) + 1 : std::int64_t(text.size() / old.size());
        const auto replaced = count < 0 ? occurrences : std::min(count, occurrences);
        if (replacement.size() > old.size() &&
            static_cast<double>(replacement.size() - old.size()) * static_cast<double>(replaced) + static_cast<double>(text.size()) >
                static_cast<double>(remainingBytes()))
            charge(SIZE_MAX / 2, position);
        return replaceAll(text, old, replacement, count);
    }

    Value filter(const Expression& expression) {
        const auto& name = expression.name;
        auto subject = evaluate(*expression.operands[0]);
        const auto args = arguments(expression, "The filter '" + name + "'");
        const auto position = expression.position;
        auto requireString = [&]() -> const std::string& {
            if (!subject.isString()) fail(position, "The filter '" + name + "' needs a string, not a " + kindName(subject));
            scan(subject.asString().size() * 16, position);
            return subject.asString();
        };
        if (name == "length" || name == "count") {
            switch (subject.kind()) {
            case Kind::undefined: return Value(0);
            case Kind::string: return Value(codePointCount(subject.asString()));
            case Kind::list: return Value(static_cast<std::int64_t>(subject.asList().size()));
            case Kind::mapping: return Value(static_cast<std::int64_t>(subject.asMapping().size()));
            default: fail(position, "A " + kindName(subject) + " has no length");
            }
        }
        if (name == "tojson") {
            const auto indent = args.integer(0, "indent", -1);
            if (indent > 16) fail(position, "tojson() indents at most 16 spaces");
            try {
                return subject.toJson(static_cast<int>(indent), remainingBytes());
            } catch (const ChatTemplateError& error) {
                fail(position, error.what());
            }
        }
        if (name == "string") return display(subject, position);
        if (name == "safe") return subject;
        if (name == "trim") return strip(requireString(), args.optionalString(0, "chars"), true, true);
        if (name == "upper") return upper(requireString());
        if (name == "lower") return lower(requireString());
        if (name == "capitalize") return capitalize(requireString());
        if (name == "title") return title(requireString());
        if (name == "replace") return replaced(requireString(), args, position);
        if (name == "default" || name == "d") {
            const bool boolean = args.get(1, "boolean").truthy();
            if (subject.isUndefined() || (boolean && !subject.truthy())) {
                const auto fallback = args.get(0, "default_value");
                return fallback.isUndefined() ? Value(std::string()) : fallback;
            }
            return subject;
        }
        if (name == "join") {
            const auto items = iterate(subject, position);
            const auto separator = args.optionalString(0, "d").value_or("");
            const auto attribute = args.optionalString(1, "attribute");
            std::string out;
            for (std::size_t i = 0; i < items.size(); ++i) {
                out += (i > 0 ? separator : "") + display(attribute ? items[i].member(*attribute) : items[i], position);
                if (out.size() > remainingBytes()) charge(out.size(), position);
            }
            return out;
        }
        if (name == "first" || name == "last") {
            const auto items = iterate(subject, position);
            if (items.empty()) return {};
            return name == "first" ? items.front() : items.back();
        }
        if (name == "list") return iterate(subject, position);
        if (name == "reverse") {
            if (subject.isString()) {
                auto points = codePoints(subject.asString());
                std::string out;
                for (auto i = points.rbegin(); i != points.rend(); ++i) out += *i;
                return out;
            }
            auto items = iterate(subject, position);
            std::reverse(items.begin(), items.end());
            return items;
        }
        if (name == "items") {
            if (subject.isUndefined()) return Value::List{};
            if (subject.kind() != Kind::mapping) fail(position, "The filter 'items' needs a mapping, not a " + kindName(subject));
            Value::List items;
            for (const auto& [key, value] : subject.asMapping()) items.emplace_back(Value::List{Value(key), value});
            return items;
        }
        if (name == "int") {
            if (subject.kind() == Kind::number) {
                // Beyond the integer range (or NaN) the conversion is undefined.
                const double number = subject.asNumber();
                if (!(number > -9223372036854775808.0 && number < 9223372036854775808.0))
                    fail(position, "The filter 'int' cannot hold " + subject.toDisplayString());
                return Value(static_cast<std::int64_t>(number));
            }
            if (subject.isNumeric()) return Value(subject.asInteger());
            if (subject.isString()) {
                try {
                    return Value(static_cast<std::int64_t>(std::stoll(subject.asString())));
                } catch (const std::exception&) {
                }
            }
            return Value(args.integer(0, "default", 0));
        }
        if (name == "float") {
            if (subject.isNumeric()) return Value(subject.asNumber());
            if (subject.isString()) {
                try {
                    return Value(std::stod(subject.asString()));
                } catch (const std::exception&) {
                }
            }
            return Value(0.0);
        }
        if (name == "abs") {
            if (!subject.isNumeric()) fail(position, "The filter 'abs' needs a number");
            if (subject.kind() == Kind::number) return Value(std::fabs(subject.asNumber()));
            return Value(subject.asInteger() < 0 ? checkedIntegerOperation("-", 0, subject.asInteger(), position) : subject.asInteger());
        }
        if (name == "unique") {
            Value::List unique;
            for (const auto& item : iterate(subject, position)) {
                step(position, static_cast<std::int64_t>(unique.size() / 4));
                if (std::find(unique.begin(), unique.end(), item) == unique.end()) unique.push_back(item);
            }
            return unique;
        }
        if (name == "map") {
            const auto attribute = args.optionalString(0, "attribute");
            if (!attribute || args.get(0, "attribute").isUndefined())
                fail(position, "Only map(attribute=…) is supported");
            Value::List mapped;
            for (const auto& item : iterate(subject, position)) mapped.push_back(item.member(*attribute));
            return mapped;
        }
        if (name == "selectattr" || name == "rejectattr") {
            const auto attribute = args.string(0, "attribute");
            const auto testName = args.optionalString(1, "test");
            Value::List kept;
            for (const auto& item : iterate(subject, position)) {
                const auto value = item.member(attribute);
                bool passed = value.truthy();
                if (testName) passed = namedTest(*testName, value, {args.get(2, "value")}, position);
                if (passed == (name == "selectattr")) kept.push_back(item);
            }
            return kept;
        }
        fail(position, "Unsupported filter '" + name + "'");
    }

    bool test(const Expression& expression) {
        const auto subject = evaluate(*expression.operands[0]);
        std::vector<Value> arguments;
        for (std::size_t i = 1; i < expression.operands.size(); ++i) arguments.push_back(evaluate(*expression.operands[i]));
        return namedTest(expression.name, subject, arguments, expression.position);
    }

    bool namedTest(const std::string& name, const Value& subject, const std::vector<Value>& arguments, Position position) {
        auto argument = [&]() -> const Value& {
            if (arguments.empty() || arguments[0].isUndefined()) fail(position, "The test '" + name + "' needs an argument");
            return arguments[0];
        };
        if (name == "defined") return !subject.isUndefined();
        if (name == "undefined") return subject.isUndefined();
        if (name == "none") return subject.isNone();
        if (name == "true") return subject.kind() == Kind::boolean && subject.asBoolean();
        if (name == "false") return subject.kind() == Kind::boolean && !subject.asBoolean();
        if (name == "boolean") return subject.kind() == Kind::boolean;
        if (name == "string") return subject.isString();
        if (name == "number") return subject.kind() == Kind::integer || subject.kind() == Kind::number;
        if (name == "integer") return subject.kind() == Kind::integer;
        if (name == "float") return subject.kind() == Kind::number;
        if (name == "mapping") return subject.kind() == Kind::mapping;
        if (name == "sequence") return subject.kind() == Kind::list || subject.isString() || subject.kind() == Kind::mapping;
        if (name == "iterable") return subject.kind() == Kind::list || subject.isString() || subject.kind() == Kind::mapping;
        if (name == "odd" || name == "even") {
            if (subject.kind() != Kind::integer) fail(position, "The test '" + name + "' needs an integer");
            return (subject.asInteger() % 2 != 0) == (name == "odd");
        }
        if (name == "divisibleby") {
            const auto& divisor = argument();
            if (subject.kind() != Kind::integer || divisor.kind() != Kind::integer || divisor.asInteger() == 0)
                fail(position, "The test 'divisibleby' needs integers");
            return checkedIntegerOperation("%", subject.asInteger(), divisor.asInteger(), position) == 0;
        }
        if (name == "eq" || name == "equalto" || name == "==") return subject == argument();
        if (name == "ne" || name == "!=") return !(subject == argument());
        if (name == "sameas") {
            const auto& other = argument();
            if (subject.kind() == Kind::boolean || other.kind() == Kind::boolean || subject.isNone() || other.isNone())
                return subject.kind() == other.kind() && subject == other;
            return subject == other;
        }
        if (name == "lt" || name == "gt" || name == "le" || name == "ge") {
            const auto order = compare(subject, argument(), position);
            return name == "lt" ? order < 0 : name == "gt" ? order > 0 : name == "le" ? order <= 0 : order >= 0;
        }
        if (name == "in") return contains(argument(), subject, position);
        if (name == "lower") return subject.isString() && lower(subject.asString()) == subject.asString();
        if (name == "upper") return subject.isString() && upper(subject.asString()) == subject.asString();
        fail(position, "Unsupported test '" + name + "'");
    }

    int compare(const Value& a, const Value& b, Position position) {
        if (a.isNumeric() && b.isNumeric()) {
            if (a.kind() == Kind::number || b.kind() == Kind::number)
                return a.asNumber() < b.asNumber() ? -1 : a.asNumber() > b.asNumber() ? 1 : 0;
            return a.asInteger() < b.asInteger() ? -1 : a.asInteger() > b.asInteger() ? 1 : 0;
        }
        if (a.isString() && b.isString()) return a.asString().compare(b.asString()) < 0 ? -1 : a.asString() == b.asString() ? 0 : 1;
        fail(position, "Cannot order a " + kindName(a) + " and a " + kindName(b));
    }

    bool contains(const Value& container, const Value& item, Position position) {
        if (container.isString()) scan(container.asString().size(), position);
        if (container.kind() == Kind::list) step(position, static_cast<std::int64_t>(container.asList().size() / 4));
        switch (container.kind()) {
        case Kind::string:
            if (!item.isString()) fail(position, "'in <string>' needs a string on the left, not a " + kindName(item));
            return container.asString().find(item.asString()) != std::string::npos;
        case Kind::list: return std::find(container.asList().begin(), container.asList().end(), item) != container.asList().end();
        case Kind::mapping: return item.isString() && !container.member(item.asString()).isUndefined();
        case Kind::undefined: fail(position, "Cannot look inside an undefined value");
        default: fail(position, "Cannot look inside a " + kindName(container));
        }
    }

    Value binary(const Expression& expression) {
        const auto& op = expression.name;
        const auto position = expression.position;
        if (op == "and") {
            auto left = evaluate(*expression.operands[0]);
            return left.truthy() ? evaluate(*expression.operands[1]) : left;
        }
        if (op == "or") {
            auto left = evaluate(*expression.operands[0]);
            return left.truthy() ? left : evaluate(*expression.operands[1]);
        }
        const auto left = evaluate(*expression.operands[0]);
        const auto right = evaluate(*expression.operands[1]);
        if (op == "==" || op == "!=") {
            if (left.isString()) scan(left.asString().size(), position);
            if (left.kind() == Kind::list) step(position, static_cast<std::int64_t>(left.asList().size() / 4));
            return Value((left == right) == (op == "=="));
        }
        if (op == "<") return Value(compare(left, right, position) < 0);
        if (op == "<=") return Value(compare(left, right, position) <= 0);
        if (op == ">") return Value(compare(left, right, position) > 0);
        if (op == ">=") return Value(compare(left, right, position) >= 0);
        if (op == "in") return Value(contains(right, left, position));
        if (op == "not in") return Value(!contains(right, left, position));
        if (op == "~") {
            auto text = display(left, position);
            charge(text.size(), position);
            return Value(std::move(text) + display(right, position));
        }
        if (op == "+") {
            if (left.isString() && right.isString()) return Value(left.asString() + right.asString());
            if (left.kind() == Kind::list && right.kind() == Kind::list) {
                auto items = left.asList();
                items.insert(items.end(), right.asList().begin(), right.asList().end());
                return items;
            }
        }
        if (op == "*") {
            const Value* text = left.isString() ? &left : right.isString() ? &right : nullptr;
            const Value* times = text == &left ? &right : &left;
            if (text && (times->kind() == Kind::integer || times->kind() == Kind::boolean)) {
                std::size_t total = 0;
                if (times->asInteger() > 0 &&
                    (__builtin_mul_overflow(text->asString().size(), static_cast<std::size_t>(times->asInteger()), &total) ||
                     total > remainingBytes()))
                    fail(position, "The repeated string would be too long");
                std::string out;
                for (std::int64_t i = 0; i < times->asInteger(); ++i) out += text->asString();
                return out;
            }
        }
        if (!left.isNumeric() || !right.isNumeric())
            fail(position, "Unsupported operand types for '" + op + "': " + kindName(left) + " and " + kindName(right));
        const bool integral = left.kind() != Kind::number && right.kind() != Kind::number;
        const auto a = left.asInteger(), b = right.asInteger();
        const auto x = left.asNumber(), y = right.asNumber();
        if (op == "+") return integral ? Value(checkedIntegerOperation(op, a, b, position)) : Value(x + y);
        if (op == "-") return integral ? Value(checkedIntegerOperation(op, a, b, position)) : Value(x - y);
        if (op == "*") return integral ? Value(checkedIntegerOperation(op, a, b, position)) : Value(x * y);
        if ((op == "/" || op == "//" || op == "%") && y == 0) fail(position, "Division by zero");
        if (op == "/") return Value(x / y);
        if (op == "//") {
            if (!integral) return Value(floorDivide(x, y));
            return Value(checkedIntegerOperation(op, a, b, position));
        }
        if (op == "%") {
            if (!integral) return Value(x - y * floorDivide(x, y));
            return Value(checkedIntegerOperation(op, a, b, position));
        }
        if (op == "**") {
            if (integral && b >= 0 && b < 64) return Value(checkedIntegerOperation(op, a, b, position));
            return Value(std::pow(x, y));
        }
        fail(position, "Unsupported operator '" + op + "'");
    }

    static constexpr int maximumCallDepth = 64;

    std::uintptr_t stackBase_;
    std::int64_t steps_ = 0;
    std::size_t builtBytes_ = 0;
    int namespaces_ = 0;
    std::vector<Scope> scopes_;
    std::unordered_map<std::string, const Statement*> macros_;
    int loopDepth_ = 0;
    int callDepth_ = 0;
};

}  // namespace

std::string TemplateInterpreter::render(const TemplateSyntax::Body& body, const TemplateValue::Mapping& variables) {
    return Interpreter(variables).run(body);
}

}  // namespace murmurline
