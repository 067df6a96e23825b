#include "Inference/ChatTemplate/TemplateParser.h"

#include "Inference/ChatTemplate/ChatTemplateError.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <set>

namespace murmurline {
namespace {

using Position = TemplateSyntax::Position;
using Expression = TemplateSyntax::Expression;
using Statement = TemplateSyntax::Statement;
using Body = TemplateSyntax::Body;
using ExpressionPointer = std::unique_ptr<Expression>;

[[noreturn]] void fail(Position position, const std::string& message) {
    throw ChatTemplateError(message + " at line " + std::to_string(position.line) + ", column " +
                            std::to_string(position.column) + ".");
}

struct Token {
    enum class Type { text, outputBegin, outputEnd, statementBegin, statementEnd, name, string, integer, number, symbol, end };
    Type type;
    std::string text;
    Position position;
    TemplateValue literal;
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool isNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

void appendUtf8(std::string& out, unsigned codePoint) {
    if (codePoint < 0x80) {
        out.push_back(static_cast<char>(codePoint));
    } else if (codePoint < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else if (codePoint < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    }
}

class Lexer {
public:
    explicit Lexer(std::string_view source) {
        source_.reserve(source.size());
        for (std::size_t i = 0; i < source.size(); ++i) {
            if (source[i] == '\r') {
                source_.push_back('\n');
                if (i + 1 < source.size() && source[i + 1] == '\n') ++i;
            } else {
                source_.push_back(source[i]);
            }
        }
        if (!source_.empty() && source_.back() == '\n') source_.pop_back();
        lineStarts_.push_back(0);
        for (std::size_t i = 0; i < source_.size(); ++i)
            if (source_[i] == '\n') lineStarts_.push_back(i + 1);
    }

    std::vector<Token> tokens() {
        std::size_t position = 0;
        bool lineStarting = true;
        while (position < source_.size()) {
            const auto tagStart = findTag(position);
            std::string text = source_.substr(position, tagStart - position);
            if (tagStart == std::string::npos) {
                emitText(std::move(text), position);
                break;
            }
            const char kind = source_[tagStart + 1];
            const char sign = tagStart + 2 < source_.size() ? source_[tagStart + 2] : '\0';
            if (sign == '-') {
                while (!text.empty() && isSpace(text.back())) text.pop_back();
            } else if (kind != '{' && sign != '+') {
                const auto lineStart = text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1;
                const bool onlyIndent = std::all_of(text.begin() + static_cast<std::ptrdiff_t>(lineStart), text.end(),
                                                    [](char c) { return c == ' ' || c == '\t'; });
                if ((lineStart > 0 || lineStarting) && onlyIndent) text.resize(lineStart);
            }
            emitText(std::move(text), position);

            std::size_t after = tagStart + 2 + ((sign == '-' || sign == '+') ? 1 : 0);
            bool stripAfter = false;
            if (kind == '#') {
                const auto close = source_.find("#}", after);
                if (close == std::string::npos) fail(positionAt(tagStart), "Unclosed comment");
                stripAfter = close > after && source_[close - 1] == '-';
                after = close + 2;
            } else {
                after = lexTag(kind, tagStart, after, stripAfter);
            }
            if (stripAfter) {
                while (after < source_.size() && isSpace(source_[after])) ++after;
            } else if (kind != '{' && after < source_.size() && source_[after] == '\n') {
                ++after;
            }
            lineStarting = after > 0 && source_[after - 1] == '\n';
            position = after;
        }
        tokens_.push_back({Token::Type::end, "", positionAt(source_.size()), {}});
        return std::move(tokens_);
    }

private:
    std::size_t findTag(std::size_t from) const {
        for (auto i = source_.find('{', from); i != std::string::npos; i = source_.find('{', i + 1))
            if (i + 1 < source_.size() && (source_[i + 1] == '{' || source_[i + 1] == '%' || source_[i + 1] == '#'))
                return i;
        return std::string::npos;
    }

    Position positionAt(std::size_t offset) const {
        offset = std::min(offset, source_.size());
        const auto line = std::upper_bound(lineStarts_.begin(), lineStarts_.end(), offset) - 1;
        Position position;
        position.line = static_cast<int>(line - lineStarts_.begin()) + 1;
        for (auto i = *line; i < offset; ++i)
            if ((static_cast<unsigned char>(source_[i]) & 0xC0) != 0x80) ++position.column;
        return position;
    }

    void emitText(std::string text, std::size_t offset) {
        if (!text.empty()) tokens_.push_back({Token::Type::text, std::move(text), positionAt(offset), {}});
    }

    // Lexes the expression tokens of a {{ }} or {% %} tag; returns the offset after it.
    std::size_t lexTag(char kind, std::size_t tagStart, std::size_t i, bool& stripAfter) {
        const bool output = kind == '{';
        tokens_.push_back({output ? Token::Type::outputBegin : Token::Type::statementBegin, "", positionAt(tagStart), {}});
        const char closing = output ? '}' : '%';
        int depth = 0;
        while (true) {
            while (i < source_.size() && isSpace(source_[i])) ++i;
            if (i >= source_.size()) fail(positionAt(tagStart), output ? "Unclosed {{ expression" : "Unclosed {% statement");
            const char c = source_[i];
            if (depth == 0 && c == '-' && source_.compare(i + 1, 2, std::string{closing, '}'}) == 0) {
                stripAfter = true;
                i += 3;
                break;
            }
            if (depth == 0 && c == closing && i + 1 < source_.size() && source_[i + 1] == '}') {
                i += 2;
                break;
            }
            const auto start = i;
            if (isNameStart(c)) {
                while (i < source_.size() && (isNameStart(source_[i]) || isDigit(source_[i]))) ++i;
                tokens_.push_back({Token::Type::name, source_.substr(start, i - start), positionAt(start), {}});
            } else if (isDigit(c)) {
                i = lexNumber(i);
            } else if (c == '\'' || c == '"') {
                i = lexString(i);
            } else {
                static const std::array<std::string_view, 26> symbols{
                    "**", "//", "==", "!=", "<=", ">=", "+", "-", "*", "/", "%", "~", "<",
                    ">",  "=",  "(",  ")",  "[",  "]",  "{", "}", ",", ".", ":", "|", "!"};
                std::string_view match;
                for (const auto symbol : symbols)
                    if (source_.compare(i, symbol.size(), symbol) == 0) {
                        match = symbol;
                        break;
                    }
                if (match.empty() || match == "!")
                    fail(positionAt(i), std::string("Unexpected character '") + c + "'");
                if (match == "(" || match == "[" || match == "{") ++depth;
                if (match == ")" || match == "]" || match == "}") --depth;
                tokens_.push_back({Token::Type::symbol, std::string(match), positionAt(i), {}});
                i += match.size();
            }
        }
        tokens_.push_back({output ? Token::Type::outputEnd : Token::Type::statementEnd, "", positionAt(i), {}});
        return i;
    }

    std::size_t lexNumber(std::size_t i) {
        const auto start = i;
        bool isFloat = false;
        auto digits = [&] {
            while (i < source_.size() && (isDigit(source_[i]) || source_[i] == '_')) ++i;
        };
        digits();
        if (i + 1 < source_.size() && source_[i] == '.' && isDigit(source_[i + 1])) {
            isFloat = true;
            ++i;
            digits();
        }
        if (i < source_.size() && (source_[i] == 'e' || source_[i] == 'E')) {
            auto j = i + 1;
            if (j < source_.size() && (source_[j] == '+' || source_[j] == '-')) ++j;
            if (j < source_.size() && isDigit(source_[j])) {
                isFloat = true;
                i = j;
                digits();
            }
        }
        std::string text;
        for (auto k = start; k < i; ++k)
            if (source_[k] != '_') text.push_back(source_[k]);
        Token token{isFloat ? Token::Type::number : Token::Type::integer, text, positionAt(start), {}};
        token.literal = isFloat ? TemplateValue(std::strtod(text.c_str(), nullptr))
                                : TemplateValue(static_cast<std::int64_t>(std::strtoll(text.c_str(), nullptr, 10)));
        tokens_.push_back(std::move(token));
        return i;
    }

    std::size_t lexString(std::size_t i) {
        const auto start = i;
        const char quote = source_[i++];
        std::string value;
        while (true) {
            if (i >= source_.size()) fail(positionAt(start), "Unterminated string literal");
            const char c = source_[i++];
            if (c == quote) break;
            if (c != '\\') {
                value.push_back(c);
                continue;
            }
            if (i >= source_.size()) fail(positionAt(start), "Unterminated string literal");
            const char escaped = source_[i++];
            switch (escaped) {
            case 'n': value.push_back('\n'); break;
            case 't': value.push_back('\t'); break;
            case 'r': value.push_back('\r'); break;
            case '0': value.push_back('\0'); break;
            case '\\': value.push_back('\\'); break;
            case '\'': value.push_back('\''); break;
            case '"': value.push_back('"'); break;
            case '\n': break;
            case 'x':
            case 'u':
            case 'U': {
                const std::size_t length = escaped == 'x' ? 2 : escaped == 'u' ? 4 : 8;
                if (i + length > source_.size()) fail(positionAt(start), "Truncated escape in string literal");
                const auto hex = source_.substr(i, length);
                char* end = nullptr;
                const auto codePoint = std::strtoul(hex.c_str(), &end, 16);
                if (end != hex.c_str() + hex.size()) fail(positionAt(start), "Malformed escape in string literal");
                appendUtf8(value, static_cast<unsigned>(codePoint));
                i += length;
                break;
            }
            default:
                value.push_back('\\');
                value.push_back(escaped);
            }
        }
        tokens_.push_back({Token::Type::string, value, positionAt(start), TemplateValue(value)});
        return i;
    }

    std::string source_;
    std::vector<std::size_t> lineStarts_;
    std::vector<Token> tokens_;
};

class Parser {
public:
    explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

    Body parseTemplate() {
        auto body = parseBody({});
        if (current().type != Token::Type::end) fail(current().position, "Unexpected '" + current().text + "'");
        return body;
    }

private:
    const Token& current() const { return tokens_[index_]; }
    const Token& peek(std::size_t ahead = 1) const { return tokens_[std::min(index_ + ahead, tokens_.size() - 1)]; }
    Token take() { return tokens_[index_ < tokens_.size() - 1 ? index_++ : index_]; }

    bool isSymbol(std::string_view symbol, const Token* token = nullptr) const {
        const auto& t = token ? *token : current();
        return t.type == Token::Type::symbol && t.text == symbol;
    }
    bool isName(std::string_view name, const Token* token = nullptr) const {
        const auto& t = token ? *token : current();
        return t.type == Token::Type::name && t.text == name;
    }
    bool skipSymbol(std::string_view symbol) {
        if (!isSymbol(symbol)) return false;
        ++index_;
        return true;
    }
    bool skipName(std::string_view name) {
        if (!isName(name)) return false;
        ++index_;
        return true;
    }
    static std::string describe(const Token& token) {
        switch (token.type) {
        case Token::Type::end: return "end of template";
        case Token::Type::outputEnd: return "'}}'";
        case Token::Type::statementEnd: return "'%}'";
        case Token::Type::string: return "string literal";
        default: return "'" + token.text + "'";
        }
    }
    void expectSymbol(std::string_view symbol) {
        if (!skipSymbol(symbol)) fail(current().position, "Expected '" + std::string(symbol) + "' but found " + describe(current()));
    }
    void expectStatementEnd() {
        if (current().type != Token::Type::statementEnd)
            fail(current().position, "Expected '%}' but found " + describe(current()));
        ++index_;
    }
    std::string expectName() {
        if (current().type != Token::Type::name) fail(current().position, "Expected a name but found " + describe(current()));
        return take().text;
    }

    // Parses statements until one of `terminators` opens a tag; that tag's name is consumed,
    // the rest of the tag is left to the caller.
    Body parseBody(const std::set<std::string>& terminators, std::string* terminator = nullptr) {
        Body body;
        while (true) {
            const auto& token = current();
            if (token.type == Token::Type::end) {
                if (!terminators.empty())
                    fail(token.position, "Missing {% " + *terminators.rbegin() + " %} before the end of the template");
                return body;
            }
            if (token.type == Token::Type::text) {
                auto statement = std::make_unique<Statement>();
                statement->kind = Statement::Kind::text;
                statement->position = token.position;
                statement->text = take().text;
                body.push_back(std::move(statement));
            } else if (token.type == Token::Type::outputBegin) {
                ++index_;
                auto statement = std::make_unique<Statement>();
                statement->kind = Statement::Kind::output;
                statement->position = token.position;
                statement->expression = parseTuple(true);
                if (current().type != Token::Type::outputEnd)
                    fail(current().position, "Expected '}}' but found " + describe(current()));
                ++index_;
                body.push_back(std::move(statement));
            } else if (token.type == Token::Type::statementBegin) {
                const auto& nameToken = peek();
                if (nameToken.type == Token::Type::name && terminators.contains(nameToken.text)) {
                    index_ += 2;
                    if (terminator) *terminator = nameToken.text;
                    return body;
                }
                if (nameToken.type == Token::Type::name &&
                    (nameToken.text.starts_with("end") || nameToken.text == "elif" || nameToken.text == "else")) {
                    std::string message = "Unexpected {% " + nameToken.text + " %}";
                    if (!terminators.empty()) message += " where {% " + *terminators.rbegin() + " %} was expected";
                    fail(token.position, message);
                }
                ++index_;
                body.push_back(parseStatement(token.position));
            } else {
                fail(token.position, "Unexpected " + describe(token));
            }
        }
    }

    std::unique_ptr<Statement> parseStatement(Position tagPosition) {
        if (++statementDepth_ > maximumDepth) fail(tagPosition, "The statements nest too deeply");
        struct Leave {
            int& depth;
            ~Leave() { --depth; }
        } leave{statementDepth_};
        const auto token = current();
        if (token.type != Token::Type::name) fail(token.position, "Expected a statement name but found " + describe(token));
        auto statement = std::make_unique<Statement>();
        statement->position = tagPosition;
        const auto& name = token.text;
        ++index_;
        if (name == "if") {
            statement->kind = Statement::Kind::conditional;
            auto condition = parseTuple(true);
            while (true) {
                expectStatementEnd();
                std::string terminator;
                auto body = parseBody({"elif", "else", "endif"}, &terminator);
                statement->branches.push_back({std::move(condition), std::move(body)});
                if (terminator == "elif") {
                    condition = parseTuple(true);
                } else if (terminator == "else") {
                    expectStatementEnd();
                    statement->branches.push_back({nullptr, parseBody({"endif"})});
                    break;
                } else {
                    break;
                }
            }
        } else if (name == "for") {
            statement->kind = Statement::Kind::loop;
            statement->targets.push_back(expectName());
            while (skipSymbol(",")) statement->targets.push_back(expectName());
            if (!skipName("in")) fail(current().position, "Expected 'in' but found " + describe(current()));
            statement->expression = parseTuple(false);
            if (skipName("if")) statement->filter = parseExpression(true);
            if (isName("recursive")) fail(current().position, "Unsupported recursive loop");
            expectStatementEnd();
            std::string terminator;
            statement->body = parseBody({"else", "endfor"}, &terminator);
            if (terminator == "else") {
                expectStatementEnd();
                statement->elseBody = parseBody({"endfor"});
            }
        } else if (name == "set") {
            statement->targets.push_back(expectName());
            if (skipSymbol(".")) {
                statement->attribute = expectName();
            } else {
                while (skipSymbol(",")) statement->targets.push_back(expectName());
            }
            if (skipSymbol("=")) {
                statement->kind = Statement::Kind::assignment;
                statement->expression = parseTuple(true);
            } else {
                if (statement->targets.size() != 1 || !statement->attribute.empty())
                    fail(current().position, "Expected '=' but found " + describe(current()));
                if (isSymbol("|")) fail(current().position, "Unsupported filtered {% set %} block");
                statement->kind = Statement::Kind::blockAssignment;
                expectStatementEnd();
                statement->body = parseBody({"endset"});
            }
        } else if (name == "break" || name == "continue") {
            statement->kind = name == "break" ? Statement::Kind::breakLoop : Statement::Kind::continueLoop;
        } else if (name == "generation") {
            statement->kind = Statement::Kind::passThrough;
            expectStatementEnd();
            statement->body = parseBody({"endgeneration"});
        } else {
            static const std::set<std::string> known{"macro", "call",  "filter", "include",    "import", "from",
                                                     "extends", "block", "raw",  "autoescape", "with",   "do"};
            if (known.contains(name)) fail(tagPosition, "Unsupported statement {% " + name + " %}");
            fail(tagPosition, "Unknown statement {% " + name + " %}");
        }
        expectStatementEnd();
        return statement;
    }

    // Rendering and freeing walk the tree recursively, so a template from a model file may not
    // nest deeper than this (hand-written templates stay far below it).
    static constexpr int maximumDepth = 200;

    ExpressionPointer sealed(ExpressionPointer expression) {
        for (const auto& operand : expression->operands)
            if (operand) expression->depth = std::max(expression->depth, operand->depth + 1);
        for (const auto& keyword : expression->keywords)
            expression->depth = std::max(expression->depth, keyword.second->depth + 1);
        if (expression->depth > maximumDepth) fail(expression->position, "The expression nests too deeply");
        return expression;
    }

    ExpressionPointer node(Expression::Kind kind, Position position, std::string name = {}) {
        auto expression = std::make_unique<Expression>();
        expression->kind = kind;
        expression->position = position;
        expression->name = std::move(name);
        return expression;
    }

    // An expression, or several separated by commas as a tuple (read as a list).
    ExpressionPointer parseTuple(bool withConditional) {
        const auto position = current().position;
        auto first = parseExpression(withConditional);
        if (!isSymbol(",")) return first;
        auto tuple = node(Expression::Kind::list, position);
        tuple->operands.push_back(std::move(first));
        while (skipSymbol(",")) {
            if (current().type == Token::Type::statementEnd || current().type == Token::Type::outputEnd) break;
            tuple->operands.push_back(parseExpression(withConditional));
        }
        return sealed(std::move(tuple));
    }

    // Counts the parser's own recursion, which brackets, "not" and unary signs deepen before
    // any node exists to be sealed.
    struct Nesting {
        Nesting(Parser& parser) : parser_(parser) {
            if (++parser_.nesting_ > 2 * maximumDepth) fail(parser_.current().position, "The expression nests too deeply");
        }
        ~Nesting() { --parser_.nesting_; }
        Parser& parser_;
    };

    ExpressionPointer parseExpression(bool withConditional) {
        const Nesting nesting(*this);
        return withConditional ? parseConditional() : parseOr();
    }

    ExpressionPointer parseConditional() {
        auto expression = parseOr();
        while (isName("if")) {
            const auto position = take().position;
            auto condition = parseOr();
            ExpressionPointer otherwise;
            if (skipName("else")) otherwise = parseConditional();
            auto conditional = node(Expression::Kind::conditional, position);
            conditional->operands.push_back(std::move(expression));
            conditional->operands.push_back(std::move(condition));
            conditional->operands.push_back(std::move(otherwise));
            expression = sealed(std::move(conditional));
        }
        return expression;
    }

    ExpressionPointer binary(std::string op, Position position, ExpressionPointer left, ExpressionPointer right) {
        auto expression = node(Expression::Kind::binary, position, std::move(op));
        expression->operands.push_back(std::move(left));
        expression->operands.push_back(std::move(right));
        return sealed(std::move(expression));
    }

    ExpressionPointer parseOr() {
        auto left = parseAnd();
        while (isName("or")) {
            const auto position = take().position;
            left = binary("or", position, std::move(left), parseAnd());
        }
        return left;
    }

    ExpressionPointer parseAnd() {
        auto left = parseNot();
        while (isName("and")) {
            const auto position = take().position;
            left = binary("and", position, std::move(left), parseNot());
        }
        return left;
    }

    ExpressionPointer parseNot() {
        const Nesting nesting(*this);
        if (isName("not")) {
            const auto position = take().position;
            auto expression = node(Expression::Kind::unary, position, "not");
            expression->operands.push_back(parseNot());
            return sealed(std::move(expression));
        }
        return parseCompare();
    }

    ExpressionPointer parseCompare() {
        auto left = parseMath1();
        while (true) {
            const auto position = current().position;
            std::string op;
            if (current().type == Token::Type::symbol &&
                (current().text == "==" || current().text == "!=" || current().text == "<" || current().text == "<=" ||
                 current().text == ">" || current().text == ">=")) {
                op = take().text;
            } else if (isName("in")) {
                ++index_;
                op = "in";
            } else if (isName("not") && isName("in", &peek())) {
                index_ += 2;
                op = "not in";
            } else {
                return left;
            }
            left = binary(op, position, std::move(left), parseMath1());
        }
    }

    ExpressionPointer parseMath1() {
        auto left = parseConcat();
        while (isSymbol("+") || isSymbol("-")) {
            const auto token = take();
            left = binary(token.text, token.position, std::move(left), parseConcat());
        }
        return left;
    }

    ExpressionPointer parseConcat() {
        auto left = parseMath2();
        while (isSymbol("~")) {
            const auto position = take().position;
            left = binary("~", position, std::move(left), parseMath2());
        }
        return left;
    }

    ExpressionPointer parseMath2() {
        auto left = parsePower();
        while (isSymbol("*") || isSymbol("/") || isSymbol("//") || isSymbol("%")) {
            const auto token = take();
            left = binary(token.text, token.position, std::move(left), parsePower());
        }
        return left;
    }

    ExpressionPointer parsePower() {
        auto left = parseUnary(true);
        while (isSymbol("**")) {
            const auto position = take().position;
            left = binary("**", position, std::move(left), parseUnary(true));
        }
        return left;
    }

    ExpressionPointer parseUnary(bool withFilter) {
        const Nesting nesting(*this);
        ExpressionPointer expression;
        if (isSymbol("-") || isSymbol("+")) {
            const auto token = take();
            expression = node(Expression::Kind::unary, token.position, token.text);
            expression->operands.push_back(parseUnary(false));
            expression = sealed(std::move(expression));
        } else {
            expression = parsePostfix(parsePrimary());
        }
        return withFilter ? parseFilters(std::move(expression)) : std::move(expression);
    }

    ExpressionPointer parsePrimary() {
        const auto token = current();
        switch (token.type) {
        case Token::Type::name: {
            ++index_;
            auto literal = [&](TemplateValue value) {
                auto expression = node(Expression::Kind::literal, token.position);
                expression->value = std::move(value);
                return expression;
            };
            if (token.text == "true" || token.text == "True") return literal(true);
            if (token.text == "false" || token.text == "False") return literal(false);
            if (token.text == "none" || token.text == "None") return literal(nullptr);
            return node(Expression::Kind::name, token.position, token.text);
        }
        case Token::Type::string: {
            std::string value;
            while (current().type == Token::Type::string) value += take().text;
            auto expression = node(Expression::Kind::literal, token.position);
            expression->value = value;
            return expression;
        }
        case Token::Type::integer:
        case Token::Type::number: {
            ++index_;
            auto expression = node(Expression::Kind::literal, token.position);
            expression->value = token.literal;
            return expression;
        }
        case Token::Type::symbol:
            if (token.text == "(") {
                ++index_;
                if (skipSymbol(")")) return node(Expression::Kind::list, token.position);
                auto inner = parseExpression(true);
                if (isSymbol(",")) {
                    auto tuple = node(Expression::Kind::list, token.position);
                    tuple->operands.push_back(std::move(inner));
                    while (skipSymbol(",")) {
                        if (isSymbol(")")) break;
                        tuple->operands.push_back(parseExpression(true));
                    }
                    inner = sealed(std::move(tuple));
                }
                expectSymbol(")");
                return inner;
            }
            if (token.text == "[") {
                ++index_;
                auto list = node(Expression::Kind::list, token.position);
                while (!isSymbol("]")) {
                    list->operands.push_back(parseExpression(true));
                    if (!skipSymbol(",")) break;
                }
                expectSymbol("]");
                return sealed(std::move(list));
            }
            if (token.text == "{") {
                ++index_;
                auto mapping = node(Expression::Kind::mapping, token.position);
                while (!isSymbol("}")) {
                    mapping->operands.push_back(parseExpression(true));
                    expectSymbol(":");
                    mapping->operands.push_back(parseExpression(true));
                    if (!skipSymbol(",")) break;
                }
                expectSymbol("}");
                return sealed(std::move(mapping));
            }
            break;
        default: break;
        }
        fail(token.position, "Unexpected " + describe(token) + " in an expression");
    }

    ExpressionPointer parsePostfix(ExpressionPointer expression) {
        while (true) {
            const auto position = current().position;
            if (skipSymbol(".")) {
                if (current().type == Token::Type::integer) {
                    auto subscript = node(Expression::Kind::subscript, position);
                    subscript->operands.push_back(std::move(expression));
                    auto key = node(Expression::Kind::literal, current().position);
                    key->value = take().literal;
                    subscript->operands.push_back(std::move(key));
                    expression = sealed(std::move(subscript));
                } else {
                    auto attribute = node(Expression::Kind::attribute, position, expectName());
                    attribute->operands.push_back(std::move(expression));
                    expression = sealed(std::move(attribute));
                }
            } else if (skipSymbol("[")) {
                expression = parseSubscript(std::move(expression), position);
            } else if (isSymbol("(")) {
                const auto calleePosition = expression->position;
                expression = parseCall(std::move(expression), Expression::Kind::call, calleePosition, {});
            } else {
                return expression;
            }
        }
    }

    ExpressionPointer parseSubscript(ExpressionPointer subject, Position position) {
        std::array<ExpressionPointer, 3> parts;
        int colons = 0;
        while (!isSymbol("]")) {
            if (skipSymbol(":")) {
                if (++colons > 2) fail(current().position, "Too many ':' in a slice");
                continue;
            }
            if (parts[static_cast<std::size_t>(colons)])
                fail(current().position, "Unexpected " + describe(current()) + " in a subscript");
            parts[static_cast<std::size_t>(colons)] = parseExpression(true);
        }
        expectSymbol("]");
        if (colons == 0) {
            if (!parts[0]) fail(position, "Empty subscript");
            auto subscript = node(Expression::Kind::subscript, position);
            subscript->operands.push_back(std::move(subject));
            subscript->operands.push_back(std::move(parts[0]));
            return sealed(std::move(subscript));
        }
        auto slice = node(Expression::Kind::slice, position);
        slice->operands.push_back(std::move(subject));
        for (auto& part : parts) slice->operands.push_back(std::move(part));
        return sealed(std::move(slice));
    }

    // Parses "( arguments )" if present, for a call, filter or test on `subject`.
    ExpressionPointer parseCall(ExpressionPointer subject, Expression::Kind kind, Position position, std::string name) {
        auto call = node(kind, position, std::move(name));
        call->operands.push_back(std::move(subject));
        if (!skipSymbol("(")) return sealed(std::move(call));
        while (!isSymbol(")")) {
            if (isSymbol("*") || isSymbol("**")) fail(current().position, "Unsupported argument unpacking");
            if (current().type == Token::Type::name && isSymbol("=", &peek())) {
                const auto keyword = take().text;
                ++index_;
                call->keywords.emplace_back(keyword, parseExpression(true));
            } else {
                if (!call->keywords.empty()) fail(current().position, "A positional argument follows a keyword argument");
                call->operands.push_back(parseExpression(true));
            }
            if (!skipSymbol(",")) break;
        }
        expectSymbol(")");
        return sealed(std::move(call));
    }

    ExpressionPointer parseFilters(ExpressionPointer expression) {
        while (true) {
            if (isSymbol("|")) {
                const auto position = take().position;
                auto name = expectName();
                while (skipSymbol(".")) name += "." + expectName();
                expression = parseCall(std::move(expression), Expression::Kind::filter, position, name);
            } else if (isName("is")) {
                const auto position = take().position;
                const bool negated = skipName("not");
                auto name = expectName();
                const auto& next = current();
                const bool bareArgument =
                    (next.type == Token::Type::name || next.type == Token::Type::string || next.type == Token::Type::integer ||
                     next.type == Token::Type::number || isSymbol("[") || isSymbol("{")) &&
                    !isName("else") && !isName("or") && !isName("and") && !isName("if") && !isName("in") && !isName("not");
                if (bareArgument) {
                    auto test = node(Expression::Kind::test, position, name);
                    test->operands.push_back(std::move(expression));
                    test->operands.push_back(parsePostfix(parsePrimary()));
                    expression = sealed(std::move(test));
                } else {
                    expression = parseCall(std::move(expression), Expression::Kind::test, position, name);
                }
                expression->negated = negated;
            } else if (isSymbol("(")) {
                expression = parseCall(std::move(expression), Expression::Kind::call, current().position, {});
            } else {
                return expression;
            }
        }
    }

    std::vector<Token> tokens_;
    std::size_t index_ = 0;
    int statementDepth_ = 0;
    int nesting_ = 0;
};

}  // namespace

TemplateSyntax::Body TemplateParser::parse(std::string_view source) {
    return Parser(Lexer(source).tokens()).parseTemplate();
}

}  // namespace murmurline
