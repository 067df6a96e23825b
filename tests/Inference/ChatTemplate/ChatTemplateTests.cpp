#include "Inference/ChatTemplate/ChatTemplate.h"
#include "Inference/ChatTemplate/ChatTemplateError.h"
#include "Inference/ChatTemplate/TemplateValue.h"
#include "Inference/Tokenizer/Qwen3TestData.h"
#include "Inference/Tokenizer/Tokenizer.h"
#include "Inference/Tokenizer/TokenizerConfiguration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace murmurline {
namespace {

using ::testing::HasSubstr;

std::string render(const std::string& source, const std::string& variablesJson) {
    return ChatTemplate::parse(source).render(TemplateValue::fromJson(variablesJson).asMapping());
}

// Each expected text is what python3-jinja2 renders for the template and variables, set up as
// chat templates are rendered (trim_blocks, lstrip_blocks, loop controls, a tojson that keeps
// non-ASCII text).
TEST(ChatTemplate, RendersAsJinjaDoes) {
    const struct {
        const char* source;
        const char* variables;
        const char* expected;
    } cases[] = {
        {R"~({% for x in items %}{{ loop.index }}/{{ loop.length }}:{{ x }}{% if not loop.last %}, {% endif %}{% endfor %})~", R"~({"items":["a","b","c"]})~", R"~(1/3:a, 2/3:b, 3/3:c)~"},
        {R"~({% for x in items %}{{ loop.index0 }}{{ loop.revindex }}{{ loop.first }}{% endfor %})~", R"~({"items":[1,2]})~", R"~(02True11False)~"},
        {R"~({% for x in items if x > 1 %}{{ x }}{{ loop.length }}{% else %}none{% endfor %})~", R"~({"items":[1,2,3]})~", R"~(2232)~"},
        {R"~({% for x in items %}{{ x }}{% else %}empty{% endfor %})~", R"~({"items":[]})~", R"~(empty)~"},
        {R"~({% for k, v in d.items() %}{{ k }}={{ v }};{% endfor %})~", R"~({"d":{"b":1,"a":2}})~", R"~(b=1;a=2;)~"},
        {R"~({% for x in items %}{% if x == 3 %}{% break %}{% endif %}{% if x == 1 %}{% continue %}{% endif %}{{ x }}{% endfor %})~", R"~({"items":[1,2,3,4]})~", R"~(2)~"},
        {R"~({% for x in items %}{{ loop.previtem }}-{{ loop.nextitem }} {% endfor %})~", R"~({"items":[1,2,3]})~", R"~(-2 1-3 2- )~"},
        {R"~({% for x in 'héj' %}[{{ x }}]{% endfor %})~", R"~({})~", R"~([h][é][j])~"},
        {R"~({% for m in items[::-1] %}{{ m }}{% endfor %})~", R"~({"items":[1,2,3]})~", R"~(321)~"},
        {R"~({% set x = 1 %}{% for i in [1,2] %}{% set x = i %}{% endfor %}{{ x }})~", R"~({})~", R"~(1)~"},
        {R"~({% set ns = namespace(count=0, last=none) %}{% for i in [5,6,7] %}{% set ns.count = ns.count + i %}{% set ns.last = i %}{% endfor %}{{ ns.count }} {{ ns.last }})~", R"~({})~", R"~(18 7)~"},
        {R"~({% if true %}{% set y = 'in' %}{% endif %}{{ y }})~", R"~({})~", R"~(in)~"},
        {R"~({% set a, b = [1, 2] %}{{ b }}{{ a }})~", R"~({})~", R"~(21)~"},
        {R"~({% set block %}x{{ 1 + 1 }}y{% endset %}[{{ block }}])~", R"~({})~", R"~([x2y])~"},
        {R"~({{ 1 + 2 * 3 }} {{ (1 + 2) * 3 }} {{ 7 // 2 }} {{ -7 // 2 }} {{ -7 % 3 }} {{ 7 / 2 }} {{ 2 ** 10 }} {{ 10 - 2 - 3 }})~", R"~({})~", R"~(7 9 3 -4 2 3.5 1024 5)~"},
        {R"~({{ 'a' ~ 1 ~ none }} {{ 'ab' * 2 }} {{ [1] + [2] }} {{ 1.5 + 1 }} {{ 0.1 + 0.2 }})~", R"~({})~", R"~(a1None abab [1, 2] 2.5 0.30000000000000004)~"},
        {R"~({{ 'x' if flag else 'y' }}{{ 'z' if not flag }}|)~", R"~({"flag":false})~", R"~(yz|)~"},
        {R"~({{ a and b }} {{ a or b }} {{ not a }} {{ none or 'd' }} {{ 0 and 1 }})~", R"~({"a":"A","b":""})~", R"~( A False d 0)~"},
        {R"~({{ 1 < 2 }} {{ 'b' >= 'a' }} {{ 1 == 1.0 }} {{ 'a' != 'a' }} {{ 'ell' in 'hello' }} {{ 2 not in [1, 2] }} {{ 'k' in {'k': 1} }})~", R"~({})~", R"~(True True True False True False True)~"},
        {R"~({{ items[0] }}{{ items[-1] }}{{ items[1:] }}{{ items[:-1] }}{{ 'hello'[1:3] }}{{ 'hello'[::-2] }}{{ items[5] }})~", R"~({"items":[1,2,3]})~", R"~(13[2, 3][1, 2]elolh)~"},
        {R"~({{ d.a }}{{ d['b'] }}{{ d.missing }}|{{ d.get('a') }}{{ d.get('z', 'dflt') }}{{ d.get('z') }})~", R"~({"d":{"a":1,"b":2}})~", R"~(12|1dfltNone)~"},
        {R"~({{ [1, 'two', none, true, 1.5] }} {{ {'k': 'v', 'n': [1]} }} {{ none }} {{ true }})~", R"~({})~", R"~([1, 'two', None, True, 1.5] {'k': 'v', 'n': [1]} None True)~"},
        {R"~({{ "it's" }} {{ 'say "hi"\n' }} {{ 'tab\there' }} {{ 'a' 'b' }})~", R"~({})~", R"~(it's say "hi"
 tab	here ab)~"},
        {R"~({{ items|length }} {{ 'héllo'|length }} {{ d|length }} {{ undefinedthing|length }})~", R"~({"items":[1,2],"d":{"a":1}})~", R"~(2 5 1 0)~"},
        {R"~({{ items|join(', ') }}|{{ items|first }}|{{ items|last }}|{{ items|reverse|list }}|{{ items|unique|list }})~", R"~({"items":["a","b","a"]})~", R"~(a, b, a|a|a|['a', 'b', 'a']|['a', 'b'])~"},
        {R"~({{ '  pad  '|trim }}|{{ 'Hello'|upper }}|{{ 'Hello'|lower }}|{{ 'hELLO wORLD'|capitalize }}|{{ 'hello big world'|title }}|{{ 'a-b-c'|replace('-', '+') }})~", R"~({})~", R"~(pad|HELLO|hello|Hello world|Hello Big World|a+b+c)~"},
        {R"~({{ missing|default('fallback') }}|{{ ''|default('empty', true) }}|{{ ''|default('kept') }}|{{ 3|string ~ 'x' }}|{{ '42'|int + 1 }}|{{ -3|abs }})~", R"~({})~", R"~(fallback|empty||3x|43|3)~"},
        {R"~({{ data|tojson }}|{{ data|tojson(indent=2) }}|{{ 'é"\n'|tojson }}|{{ none|tojson }}|{{ [1.0, 2.5e-7]|tojson }})~", R"~({"data":{"b":[1,true,null],"a":"ü"}})~", R"~({"b": [1, true, null], "a": "ü"}|{
  "b": [
    1,
    true,
    null
  ],
  "a": "ü"
}|"é\"\n"|null|[1.0, 2.5e-07])~"},
        {R"~({{ users|map(attribute='name')|join(' ') }}|{{ users|selectattr('admin')|map(attribute='name')|list }}|{{ users|rejectattr('admin')|list|length }})~", R"~({"users":[{"name":"ann","admin":true},{"name":"bob","admin":false}]})~", R"~(ann bob|['ann']|1)~"},
        {R"~({% for k, v in d|items %}{{ k }}{{ v }}{% endfor %})~", R"~({"d":{"x":1,"y":2}})~", R"~(x1y2)~"},
        {R"~({{ x is defined }} {{ y is defined }} {{ y is undefined }} {{ n is none }} {{ n is not none }} {{ x is string }} {{ x is number }})~", R"~({"x":"s","n":null})~", R"~(True False True True False True False)~"},
        {R"~({{ f is false }} {{ 0 is false }} {{ t is true }} {{ t is boolean }} {{ d is mapping }} {{ l is iterable }} {{ 3 is odd }} {{ 4 is even }} {{ 9 is divisibleby 3 }} {{ 2 is eq 2 }})~", R"~({"f":false,"t":true,"d":{},"l":[]})~", R"~(True False True True True True True True True True)~"},
        {R"~({{ not x is defined }} {{ x is not string and x > 2 }})~", R"~({"x":3})~", R"~(False True)~"},
        {R"~({{ s.startswith('<a>') }} {{ s.endswith(('x', '</a>')) }} {{ s.split('>') }} {{ s.split('>', 1) }} {{ s.rsplit('>', 1) }})~", R"~({"s":"<a>mid</a>"})~", R"~(True True ['<a', 'mid</a', ''] ['<a', 'mid</a>'] ['<a>mid</a', ''])~"},
        {R"~([{{ s.strip() }}][{{ s.lstrip() }}][{{ s.rstrip() }}][{{ s.strip(' \n') }}][{{ s.split() }}][{{ '\n\nx\n'.lstrip('\n') }}])~", R"~({"s":"  a b \n"})~", R"~([a b][a b 
][  a b][a b][['a', 'b']][x
])~"},
        {R"~({{ s.upper() }} {{ s.lower() }} {{ s.title() }} {{ s.capitalize() }} {{ s.replace('l', 'L', 1) }} {{ s.find('l') }} {{ s.count('l') }} {{ ', '.join(['a', 'b']) }})~", R"~({"s":"héllo wORld"})~", R"~(HÉLLO WORLD héllo world Héllo World Héllo world héLlo wORld 2 3 a, b)~"},
        {R"~({{ content.split('</think>')[-1].lstrip('\n') }}|{{ content.split('</think>')[0].rstrip('\n').split('<think>')[-1].lstrip('\n') }})~", R"~({"content":"<think>\nwhy\n</think>\n\nanswer"})~", R"~(answer|why)~"},
        {R"~(a  {{- ' b ' -}}  c)~", R"~({})~", R"~(a b c)~"},
        {R"~(<ul>
  {% for x in [1, 2] %}
  <li>{{ x }}</li>
  {% endfor %}
</ul>
)~", R"~({})~", R"~(<ul>
  <li>1</li>
  <li>2</li>
</ul>)~"},
        {R"~(line {# comment #}
  {%+ if true %}kept indent{% endif %}
)~", R"~({})~", R"~(line   kept indent)~"},
        {R"~({%- if true -%}

   x   

{%- endif -%}
)~", R"~({})~", R"~(x)~"},
        {R"~({{ 'a' }}
{{ 'b' }}
{% if true %}
c
{% endif %}
d)~", R"~({})~", R"~(a
b
c
d)~"},
        {R"~({{ range(3)|list }} {{ range(1, 7, 2)|list }} {{ dict(a=1)['a'] }})~", R"~({})~", R"~([0, 1, 2] [1, 3, 5] 1)~"},
    };
    for (const auto& c : cases) {
        try {
            EXPECT_EQ(render(c.source, c.variables), c.expected) << c.source;
        } catch (const ChatTemplateError& error) {
            ADD_FAILURE() << c.source << ": " << error.what();
        }
    }
}

TEST(ChatTemplate, CallsMacrosWithTheirOwnScope) {
    const struct {
        const char* source;
        const char* variables;
        const char* expected;
    } cases[] = {
        {"{% macro greet(name, punct='!') %}Hi {{ name }}{{ punct }}{% endmacro %}"
         "{{ greet('a') }} {{ greet('b', '?') }} {{ greet(punct='.', name='c') }}",
         "{}", "Hi a! Hi b? Hi c."},
        {"{% macro m() %}{{ g }}{{ x }}{% endmacro %}{% for x in [1] %}{{ m() }}{% endfor %}", R"({"g": "G"})", "G"},
        {"{% macro render(v) %}{% if v is mapping %}{{ '{' }}{% for k, x in v.items() %}{{ k }}:{{ render(x) }}{% endfor %}"
         "{{ '}' }}{% else %}{{ v }}{% endif %}{% endmacro %}{{ render({'a': {'b': 1}}) }}",
         "{}", "{a:{b:1}}"},
        {"{% macro m(a) %}[{{ a }}]{% endmacro %}{{ m() }}|{{ m('x')|length }}", "{}", "[]|3"},
    };
    for (const auto& c : cases) EXPECT_EQ(render(c.source, c.variables), c.expected) << c.source;
}

TEST(ChatTemplate, RendersAGenerationBlockAsItsBody) {
    EXPECT_EQ(render("a{% generation %}{{ x }}{% endgeneration %}b", R"({"x": 1})"), "a1b");
}

TEST(ChatTemplate, FailsClearlyOnWhatItDoesNotSupport) {
    const struct {
        const char* source;
        const char* message;
    } cases[] = {
        {"{% call m() %}x{% endcall %}", "Unsupported statement {% call %} at line 1, column 1."},
        {"{% macro m(a) %}{% endmacro %}{{ m(1, 2) }}", "The macro 'm' takes at most 1 argument at line 1, column 34."},
        {"{% macro m(a) %}{% endmacro %}{{ m(b=1) }}", "The macro 'm' has no parameter 'b'"},
        {"{% macro m() %}{{ m() }}{% endmacro %}{{ m() }}", "The macro 'm' recurses too deeply"},
        {"ab\n  {% include 'x' %}", "Unsupported statement {% include %} at line 2, column 3."},
        {"{{ x|wordwrap(3) }}", "Unsupported filter 'wordwrap' at line 1, column 5."},
        {"{{ x is sameish 3 }}", "Unsupported test 'sameish' at line 1, column 6."},
        {"{{ 'a'.zfill(3) }}", "Unsupported string method 'zfill' at line 1, column 7."},
        {"{{ strftime_now('%Y') }}", "Unsupported function 'strftime_now' at line 1, column 4."},
        {"{{ raise_exception('Roles must alternate') }}", "The chat template raised an error: \"Roles must alternate\" at line 1, column 4."},
        {"{% for x in y %}", "Missing {% endfor %} before the end of the template"},
        {"{% if x %}a{% endfor %}", "Unexpected {% endfor %} where {% endif %} was expected at line 1, column 12."},
        {"{% endif %}", "Unexpected {% endif %} at line 1, column 1."},
        {"{% frobnicate %}", "Unknown statement {% frobnicate %} at line 1, column 1."},
        {"{{ 'a' + 1 }}", "Unsupported operand types for '+': string and integer at line 1, column 8."},
        {"{{ m.content.strip() }}", "Cannot read 'content' of an undefined value at line 1, column 5."},
        {"{% set s = 'x' %}{% set s.a = 1 %}", "only a namespace takes attributes"},
        {"{{ 'unterminated }}", "Unterminated string literal at line 1, column 4."},
        {"{{ x ", "Unclosed {{ expression at line 1, column 1."},
        {"{# never closed", "Unclosed comment at line 1, column 1."},
        {"{{ a ! b }}", "Unexpected character '!' at line 1, column 6."},
        {"{% break %}", "inside a loop"},
        {"{% for x in 3 %}{% endfor %}", "Cannot iterate over a integer at line 1, column 13."},
    };
    for (const auto& c : cases) {
        try {
            render(c.source, R"({"y": [1]})");
            ADD_FAILURE() << c.source << " rendered";
        } catch (const ChatTemplateError& error) {
            EXPECT_THAT(error.what(), HasSubstr(c.message)) << c.source;
        }
    }
}

std::string repeated(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(ChatTemplate, RefusesTemplatesThatNestTooDeeplyToWalk) {
    const std::string deep[] = {
        "{{ " + repeated("(", 5000) + "1" + repeated(")", 5000) + " }}",
        "{{ 1" + repeated(" + 1", 5000) + " }}",
        "{{ " + repeated("not ", 5000) + "x }}",
        "{{ x" + repeated("|trim", 5000) + " }}",
        repeated("{% if true %}", 5000) + "x" + repeated("{% endif %}", 5000),
    };
    for (const auto& source : deep) {
        try {
            ChatTemplate::parse(source);
            ADD_FAILURE() << source.substr(0, 40) << " parsed";
        } catch (const ChatTemplateError& error) {
            EXPECT_THAT(error.what(), HasSubstr("too deeply")) << source.substr(0, 40);
        }
    }
    EXPECT_EQ(render("{{ " + repeated("(", 50) + "1" + repeated(" + 1)", 50) + " }}", "{}"), "51");
    EXPECT_EQ(render(repeated("{% if true %}", 50) + "x" + repeated("{% endif %}", 50), "{}"), "x");
}

// Integers behave as the host language's within 64 bits and fail clearly outside them.
TEST(ChatTemplate, ChecksIntegerArithmetic) {
    const std::string lowest = "(-9223372036854775807 - 1)";
    const struct {
        std::string source;
        const char* expected;  // the rendered text, or a part of the error
        bool fails;
    } cases[] = {
        {"{{ " + lowest + " // -1 }}", "too large for an integer", true},
        {"{{ " + lowest + " % -1 }}", "0", false},
        {"{{ " + lowest + " // 1 }}", "-9223372036854775808", false},
        {"{{ -7 // 2 }} {{ -7 % 2 }} {{ 7 % -2 }}", "-4 1 -1", false},
        {"{{ 9223372036854775807 + 1 }}", "too large for an integer", true},
        {"{{ " + lowest + " - 1 }}", "too large for an integer", true},
        {"{{ 4294967296 * 4294967296 }}", "too large for an integer", true},
        {"{{ 3 ** 40 }}", "too large for an integer", true},
        {"{{ 3 ** 39 }}", "4052555153018976267", false},
        {"{{ -" + lowest + " }}", "too large for an integer", true},
        {"{{ " + lowest + " | abs }}", "too large for an integer", true},
        {"{{ 1e300 | int }}", "cannot hold", true},
        {"{{ " + lowest + " is divisibleby(-1) }}", "True", false},
        {"{{ range(9223372036854775800, 9223372036854775807, 3) | list }}",
         "[9223372036854775800, 9223372036854775803, 9223372036854775806]", false},
        {"{{ range(0, -9223372036854775807, -4611686018427387904) | list }}", "[0, -4611686018427387904]", false},
        {"{{ range(" + lowest + ", 9223372036854775807) | length }}", "range() is too long", true},
        {"{{ [1, 2, 3, 4][1::9223372036854775807] }}", "[2]", false},
        {"{{ [1, 2, 3, 4][2::" + lowest + "] }}", "[3]", false},
    };
    for (const auto& c : cases) {
        try {
            const auto text = render(c.source, "{}");
            EXPECT_FALSE(c.fails) << c.source << " rendered " << text;
            if (!c.fails) {
                EXPECT_EQ(text, c.expected) << c.source;
            }
        } catch (const ChatTemplateError& error) {
            EXPECT_TRUE(c.fails) << c.source << " failed: " << error.what();
            EXPECT_THAT(error.what(), HasSubstr(c.expected)) << c.source;
        }
    }
}

// One render has a budget of steps, built text and stack; each template here would run for
// ever, take gigabytes or overflow the stack without it.
TEST(ChatTemplate, StopsARenderThatExceedsItsBudget) {
    const std::string nestedText = repeated("'' ~ (", 120) + "m(n - 1)" + repeated(")", 120);
    const std::string nestedLists = repeated("[", 120) + "m(n - 1)" + repeated("]", 120);
    const struct {
        const char* name;
        std::string source;
        const char* message;
    } cases[] = {
        {"repetition wrapping the size check", "{{ 'aaaa' * 4611686018427387904 }}", "would be too long"},
        {"repetition past the budget", "{{ 'a' * 20000000 }}", "would be too long"},
        {"text doubled in a loop",
         "{% set ns = namespace(s='a') %}{% for i in range(100) %}{% set ns.s = ns.s ~ ns.s %}{% endfor %}{{ ns.s }}",
         "builds more than 16 MB"},
        {"escaping doubled under recursion",
         R"({% macro m(n, s) %}{% if n > 0 %}{{ m(n - 1, s | tojson) }}{% else %}{{ s }}{% endif %}{% endmacro %}{{ m(60, '"') }})",
         "output budget"},
        {"a macro calling itself twice per level",
         "{% macro m(n) %}{% if n > 0 %}{{ m(n - 1) }}{{ m(n - 1) }}{% endif %}{% endmacro %}{{ m(60) }}", "steps to render"},
        {"nested long ranges", "{% for i in range(100000) %}{% for j in range(100000) %}{% endfor %}{% endfor %}", "more than 16 MB"},
        {"nested loops over one list",
         "{% set l = range(100000) %}{% for i in l %}{% for j in l %}{% endfor %}{% endfor %}", "steps to render"},
        {"one string printed many times in a list",
         "{% set s = 'a' * 8000000 %}{{ [s, s, s, s, s, s, s, s, s, s] }}", "output budget"},
        {"a replacement that multiplies the text", "{{ ('a' * 1000) | replace('', 'b' * 100000) }}", "more than 16 MB"},
        {"recursion of deeply nested expressions",
         "{% macro m(n) %}{% if n > 0 %}{{ " + nestedText + " }}{% endif %}{% endmacro %}{{ m(63) }}", "nests too deeply to render"},
        {"recursion of deeply nested list literals",
         "{% macro m(n) %}{% if n > 0 %}{{ " + nestedLists + " }}{% endif %}{% endmacro %}{{ m(63) }}", "nests too deeply to render"},
        {"a list nested in a loop",
         "{% set ns = namespace(l=[]) %}{% for i in range(1000) %}{% set ns.l = [ns.l] %}{% endfor %}", "deeper than 64 levels"},
        {"namespaces without end", "{% for i in range(1000) %}{% set n = namespace() %}{% endfor %}", "more than 64 namespaces"},
    };
    for (const auto& c : cases) {
        try {
            render(c.source, "{}");
            ADD_FAILURE() << c.name << " rendered";
        } catch (const ChatTemplateError& error) {
            EXPECT_THAT(error.what(), HasSubstr(c.message)) << c.name;
        }
    }
    // The same constructs within reason still render.
    EXPECT_EQ(render("{% for i in range(300) %}{% for j in range(300) %}{% endfor %}{% endfor %}{{ 'ab' * 3 }}", "{}"), "ababab");
    EXPECT_EQ(render("{% macro m(n) %}{% if n > 0 %}{{ " + nestedText + " }}{% endif %}x{% endmacro %}{{ m(2) }}", "{}"), "xxx");
}

TEST(ChatTemplate, NamespaceChangesAreSeenByLaterRendersOnlyOfTheSameCall) {
    const auto parsed = ChatTemplate::parse(
        "{% set ns = namespace(n=0) %}{% for m in messages %}{% set ns.n = ns.n + 1 %}{% endfor %}{{ ns.n }}");
    const std::vector<ChatMessage> messages{{"user", "a"}, {"assistant", "b"}};
    EXPECT_EQ(parsed.render(messages, false), "2");
    EXPECT_EQ(parsed.render(messages, false), "2");
}

TEST(ChatTemplate, MessagesAndGenerationPromptComeFromTheArguments) {
    const auto parsed = ChatTemplate::parse(
        "{% for m in messages %}[{{ m.role }}:{{ m.content }}]{% endfor %}{{ add_generation_prompt }}{{ extra }}");
    const std::vector<ChatMessage> messages{{"system", "s"}, {"user", "u"}};
    const TemplateValue::Mapping extra{{"extra", TemplateValue("!")}, {"add_generation_prompt", TemplateValue(false)},
                                       {"messages", TemplateValue(TemplateValue::List{})}};
    EXPECT_EQ(parsed.render(messages, true, extra), "[system:s][user:u]True!");
}

class Qwen3ChatTemplate : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const auto folder = testdata::qwen3TokenizerFolder();
        if (std::filesystem::exists(folder / "tokenizer_config.json")) {
            configuration_ = TokenizerConfiguration::fromFile(folder / "tokenizer_config.json");
            tokenizer_.emplace(Tokenizer::fromFile(folder / "tokenizer.json"));
        }
        const std::filesystem::path here = std::filesystem::path(MURMURLINE_SOURCE_DIR) / "tests/Inference/ChatTemplate";
        cases_ = nlohmann::ordered_json::parse(std::ifstream(here / "chat-cases.json"));
        renderings_ = nlohmann::json::parse(std::ifstream(here / "qwen3-chat-goldens.json"));
        tokens_ = nlohmann::json::parse(std::ifstream(here / "qwen3-chat-token-goldens.json"));
    }
    void SetUp() override {
        if (!configuration_) FAIL() << testdata::missingQwen3DataMessage();
        ASSERT_EQ(cases_.size(), renderings_.size());
        ASSERT_EQ(cases_.size(), tokens_.size());
    }
    static std::optional<TokenizerConfiguration> configuration_;
    static std::optional<Tokenizer> tokenizer_;
    static nlohmann::ordered_json cases_;
    static nlohmann::json renderings_;
    static nlohmann::json tokens_;
};
std::optional<TokenizerConfiguration> Qwen3ChatTemplate::configuration_;
std::optional<Tokenizer> Qwen3ChatTemplate::tokenizer_;
nlohmann::ordered_json Qwen3ChatTemplate::cases_;
nlohmann::json Qwen3ChatTemplate::renderings_;
nlohmann::json Qwen3ChatTemplate::tokens_;

TEST_F(Qwen3ChatTemplate, ReadsTheConfiguration) {
    EXPECT_EQ(configuration_->eosToken, std::optional<std::string>("<|im_end|>"));
    EXPECT_EQ(configuration_->padToken, std::optional<std::string>("<|endoftext|>"));
    EXPECT_EQ(configuration_->bosToken, std::nullopt);
    EXPECT_FALSE(configuration_->addBosToken);
    EXPECT_THAT(configuration_->chatTemplate, HasSubstr("enable_thinking"));
}

TEST_F(Qwen3ChatTemplate, RendersEveryChatAsJinjaDoesAndTokenizesItAsTheReference) {
    const auto parsed = ChatTemplate::parse(configuration_->chatTemplate);
    for (std::size_t i = 0; i < cases_.size(); ++i) {
        const auto name = cases_[i]["name"].get<std::string>();
        ASSERT_EQ(renderings_[i]["name"], name);
        const auto variables = TemplateValue::fromJson(cases_[i]["variables"].dump());
        const auto rendered = parsed.render(variables.asMapping());
        EXPECT_EQ(rendered, renderings_[i]["rendered"].get<std::string>()) << name;
        EXPECT_EQ(tokenizer_->encode(rendered), tokens_[i]["ids"].get<std::vector<TokenId>>()) << name;
    }
}

TEST_F(Qwen3ChatTemplate, RendersAPolishingChatFromMessages) {
    const auto parsed = ChatTemplate::parse(configuration_->chatTemplate);
    const auto& polish = cases_[0]["variables"];
    std::vector<ChatMessage> messages;
    for (const auto& message : polish["messages"])
        messages.push_back({message["role"].get<std::string>(), message["content"].get<std::string>()});
    const auto rendered = parsed.render(messages, true, {{"enable_thinking", TemplateValue(false)}});
    EXPECT_EQ(rendered, renderings_[0]["rendered"].get<std::string>());
    EXPECT_TRUE(rendered.ends_with("<|im_start|>assistant\n<think>\n\n</think>\n\n"));
}

}  // namespace
}  // namespace murmurline
