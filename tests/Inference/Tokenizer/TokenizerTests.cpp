#include "Inference/Tokenizer/StreamingDetokenizer.h"
#include "Inference/Tokenizer/Tokenizer.h"
#include "Inference/Tokenizer/TokenizerConfiguration.h"
#include "Inference/Tokenizer/TokenizerError.h"
#include "Inference/Tokenizer/Utf8Repair.h"
#include "Inference/Tokenizer/Qwen3TestData.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <optional>
#include <string>
#include <vector>

namespace murmurline {
namespace {

using Json = nlohmann::json;
using ::testing::HasSubstr;

std::string repaired(std::string_view bytes) {
    std::string out;
    appendRepairedUtf8(out, bytes, false);
    return out;
}

bool isValidUtf8(std::string_view text) { return repaired(text) == text; }

// The printable stand-in that byte-level BPE uses for each byte.
std::string byteLevelSpelling(unsigned char byte) {
    int next = 256;
    for (int b = 0; b < 256; ++b) {
        const bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
        const int codePoint = printable ? b : next++;
        if (b == byte) {
            std::string utf8;
            if (codePoint < 0x80) {
                utf8.push_back(static_cast<char>(codePoint));
            } else {
                utf8.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
                utf8.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
            }
            return utf8;
        }
    }
    return {};
}

// A small byte-level tokenizer: the 256 bytes as ids 0-255, then the merged tokens in the
// order of `merges`, each merge given as its two halves in raw bytes.
Json smallTokenizer(const std::vector<std::pair<std::string, std::string>>& merges, Json addedTokens = Json::array()) {
    Json vocab = Json::object();
    for (int b = 0; b < 256; ++b) vocab[byteLevelSpelling(static_cast<unsigned char>(b))] = b;
    auto spell = [](const std::string& raw) {
        std::string spelled;
        for (unsigned char c : raw) spelled += byteLevelSpelling(c);
        return spelled;
    };
    Json mergeList = Json::array();
    int next = 256;
    for (const auto& [left, right] : merges) {
        if (!vocab.contains(spell(left + right))) vocab[spell(left + right)] = next++;
        mergeList.push_back(spell(left) + " " + spell(right));
    }
    return Json{
        {"added_tokens", addedTokens},
        {"normalizer", {{"type", "NFC"}}},
        {"pre_tokenizer",
         {{"type", "Sequence"},
          {"pretokenizers",
           Json::array({{{"type", "Split"}, {"pattern", {{"Regex", R"( ?\p{L}+|\s+|[^\s\p{L}]+)"}}}, {"behavior", "Isolated"}, {"invert", false}},
                        {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"use_regex", false}}})}}},
        {"decoder", {{"type", "ByteLevel"}}},
        {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", mergeList}}},
    };
}

Tokenizer load(const Json& description) { return Tokenizer::fromJson(description.dump()); }

TEST(Tokenizer, MergesByRankLowestFirst) {
    const auto vocabularyOf = [](const Tokenizer& t, std::string_view s) { return t.tokenId(s).value_or(-1); };
    {
        const auto t = load(smallTokenizer({{"b", "c"}, {"a", "b"}, {"ab", "c"}}));
        // "bc" outranks "ab", so "a" never joins and "abc" cannot form.
        EXPECT_EQ(t.encode("abc"), (std::vector<TokenId>{'a', vocabularyOf(t, "bc")}));
    }
    {
        const auto t = load(smallTokenizer({{"a", "b"}, {"b", "c"}, {"ab", "c"}}));
        EXPECT_EQ(t.encode("abc"), (std::vector<TokenId>{vocabularyOf(t, "abc")}));
    }
    {
        // Equal pairs merge left to right.
        const auto t = load(smallTokenizer({{"a", "a"}}));
        EXPECT_EQ(t.encode("aaa"), (std::vector<TokenId>{vocabularyOf(t, "aa"), 'a'}));
        EXPECT_EQ(t.encode("aaaa"), (std::vector<TokenId>{vocabularyOf(t, "aa"), vocabularyOf(t, "aa")}));
    }
    {
        // Merges never cross a pre-tokenizer boundary.
        const auto t = load(smallTokenizer({{"a", " "}, {"a", "b"}}));
        EXPECT_EQ(t.encode("a b"), (std::vector<TokenId>{'a', ' ', 'b'}));
    }
}

TEST(Tokenizer, AddedTokensSplitTheTextAndHonourStripping) {
    const Json added = Json::array({
        {{"id", 300}, {"content", "<s>"}, {"special", true}, {"lstrip", false}, {"rstrip", false}},
        {{"id", 301}, {"content", "<ss>"}, {"special", false}, {"lstrip", true}, {"rstrip", true}},
    });
    const auto t = load(smallTokenizer({}, added));
    const struct {
        const char* text;
        std::vector<TokenId> ids;
    } cases[] = {
        {"a<s>b", {'a', 300, 'b'}},
        {"<s><s>", {300, 300}},
        {"<ss>", {301}},                   // the longest added token wins
        {"a  <ss>  b", {'a', 301, 'b'}},   // stripping takes the spaces on both sides
        {"a <s> b", {'a', ' ', 300, ' ', 'b'}},
        {"<s", {'<', 's'}},
    };
    for (const auto& c : cases) EXPECT_EQ(t.encode(c.text), c.ids) << c.text;
    EXPECT_TRUE(t.isSpecial(300));
    EXPECT_FALSE(t.isSpecial(301));
    EXPECT_FALSE(t.isSpecial('a'));
    const std::vector<TokenId> ids{'a', 300, 301, 'b'};
    EXPECT_EQ(t.decode(ids), "a<s><ss>b");
    EXPECT_EQ(t.decode(ids, /*skipSpecialTokens=*/true), "a<ss>b");
    EXPECT_EQ(t.tokenId("<ss>"), std::optional<TokenId>(301));
    EXPECT_EQ(t.tokenId("zz"), std::nullopt);
    EXPECT_EQ(t.vocabularySize(), 302u);
}

TEST(Tokenizer, RejectsWhatItCannotLoad) {
    const auto base = smallTokenizer({{"a", "b"}});
    const struct {
        const char* name;
        Json description;
        const char* message;
    } cases[] = {
        {"word piece model", [&] { auto d = base; d["model"]["type"] = "WordPiece"; return d; }(), "WordPiece"},
        {"byte fallback", [&] { auto d = base; d["model"]["byte_fallback"] = true; return d; }(), "byte fallback"},
        {"unknown normalizer", [&] { auto d = base; d["normalizer"] = {{"type", "Lowercase"}}; return d; }(), "Lowercase"},
        {"unknown pre-tokenizer", [&] { auto d = base; d["pre_tokenizer"] = {{"type", "Whitespace"}}; return d; }(), "Whitespace"},
        {"no byte level", [&] { auto d = base; d["pre_tokenizer"] = nullptr; return d; }(), "ByteLevel"},
        {"bad pattern", [&] { auto d = base; d["pre_tokenizer"]["pretokenizers"][0]["pattern"]["Regex"] = "(a"; return d; }(), "(a"},
        {"merge outside vocabulary", [&] { auto d = base; d["model"]["merges"].push_back("x y"); return d; }(), "x y"},
        {"missing vocabulary", [&] { auto d = base; d["model"].erase("vocab"); return d; }(), "no model vocabulary"},
        {"vocabulary entry not a number", [&] { auto d = base; d["model"]["vocab"]["zz"] = "1"; return d; }(), "not a number"},
        {"merge of three", [&] { auto d = base; d["model"]["merges"].push_back({"a", "b", "c"}); return d; }(), "not a pair"},
        {"merge without a space", [&] { auto d = base; d["model"]["merges"].push_back("ab"); return d; }(), "no space"},
        {"not an object", Json::array(), "not a JSON object"},
    };
    for (const auto& c : cases) {
        try {
            load(c.description);
            ADD_FAILURE() << c.name << " loaded";
        } catch (const TokenizerError& error) {
            EXPECT_THAT(error.what(), HasSubstr(c.message)) << c.name;
        }
    }
    EXPECT_THROW(Tokenizer::fromJson("{not json"), TokenizerError);
    EXPECT_THROW(Tokenizer::fromFile("/nonexistent/tokenizer.json"), TokenizerError);
}

// Text of a JSON value nested `depth` levels deep inside `open` … `close`, built as text
// because building it as a tree would itself recurse that deep.
std::string nested(std::size_t depth, const std::string& open, const std::string& inner, const std::string& close) {
    std::string text;
    text.reserve(depth * (open.size() + close.size()) + inner.size());
    for (std::size_t i = 0; i < depth; ++i) text += open;
    text += inner;
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
}

// Replaces the value of `key` in the small tokenizer's text by `value`.
std::string withMember(const std::string& key, const std::string& value) {
    auto description = smallTokenizer({{"a", "b"}});
    description[key] = "PLACEHOLDER";
    auto text = description.dump();
    const std::string placeholder = "\"PLACEHOLDER\"";
    return text.replace(text.find(placeholder), placeholder.size(), value);
}

TEST(Tokenizer, RefusesHostileDescriptionsWithAnError) {
    const auto addedToken = [](const std::string& id) {
        return withMember("added_tokens", R"([{"content": "<x>", "id": )" + id + "}]");
    };
    const struct {
        const char* name;
        std::string json;
        const char* message;
    } cases[] = {
        {"decoder nested 200,000 deep", withMember("decoder", nested(200000, R"({"type": "ByteLevel", "x": )", "1", "}")), "nests deeper"},
        {"normalizer sequence 30,000 deep",
         withMember("normalizer", nested(30000, R"({"type": "Sequence", "normalizers": [)", R"({"type": "NFC"})", "]}")), "nests deeper"},
        {"added token id far past the vocabulary", addedToken("400000000"), "beyond the 258 entries"},
        {"added token id near the 32-bit limit", addedToken("2000000000"), "beyond the 258 entries"},
        {"added token id past 32 bits", addedToken("1099511627776"), "invalid id"},
        {"negative added token id", addedToken("-1"), "invalid id"},
        {"added token id as text", addedToken("\"5\""), "integer \"id\""},
        {"vocabulary id past the entries", [] {
             auto d = smallTokenizer({});
             d["model"]["vocab"]["zz"] = 100000;
             return d.dump();
         }(), "beyond the 257 entries"},
        {"control characters in a type", withMember("decoder", R"({"type": "A\nB\u0000C"})"), R"("A\nB\x00C")"},
    };
    for (const auto& c : cases) {
        try {
            Tokenizer::fromJson(c.json);
            ADD_FAILURE() << c.name << " loaded";
        } catch (const TokenizerError& error) {
            EXPECT_THAT(error.what(), HasSubstr(c.message)) << c.name;
        }
    }
}

TEST(Tokenizer, NamesTheFileAndQuotesALongValueShortly) {
    const std::filesystem::path file = std::filesystem::temp_directory_path() / ("tokenizer-" + std::to_string(::getpid()) + ".json");
    {
        std::ofstream out(file);
        out << withMember("decoder", R"({"type": ")" + std::string(100000, 'z') + R"("})");
    }
    try {
        Tokenizer::fromFile(file);
        ADD_FAILURE() << "loaded";
    } catch (const TokenizerError& error) {
        const std::string message = error.what();
        EXPECT_THAT(message, HasSubstr(file.string()));
        EXPECT_THAT(message, HasSubstr("zzz…\""));
        EXPECT_LT(message.size(), 400u);
    }
    std::filesystem::remove(file);
}

TEST(TokenizerConfiguration, ReadsTheTemplateAndMarkerTokensInEitherForm) {
    const auto plain = TokenizerConfiguration::fromJson(
        R"({"chat_template": "{{ x }}", "eos_token": "<|im_end|>", "bos_token": null, "add_bos_token": false})");
    EXPECT_EQ(plain.chatTemplate, "{{ x }}");
    EXPECT_EQ(plain.eosToken, std::optional<std::string>("<|im_end|>"));
    EXPECT_EQ(plain.bosToken, std::nullopt);
    EXPECT_FALSE(plain.addBosToken);

    const auto named = TokenizerConfiguration::fromJson(
        R"({"chat_template": [{"name": "tool_use", "template": "T"}, {"name": "default", "template": "D"}],
            "bos_token": {"content": "<s>", "lstrip": false}, "add_bos_token": true})");
    EXPECT_EQ(named.chatTemplate, "D");
    EXPECT_EQ(named.bosToken, std::optional<std::string>("<s>"));
    EXPECT_EQ(named.eosToken, std::nullopt);
    EXPECT_TRUE(named.addBosToken);

    EXPECT_EQ(TokenizerConfiguration::fromJson("{}").chatTemplate, "");
    EXPECT_THROW(TokenizerConfiguration::fromJson("[1]"), TokenizerError);
    EXPECT_THROW(TokenizerConfiguration::fromJson(R"({"chat_template": [{"template": "no name"}]})"), TokenizerError);
    EXPECT_THROW(TokenizerConfiguration::fromJson("{"), TokenizerError);
    EXPECT_THROW(TokenizerConfiguration::fromFile("/nonexistent/tokenizer_config.json"), TokenizerError);
}

TEST(Utf8Repair, ReplacesIllFormedSequencesAndHoldsAnUnfinishedTail) {
    const std::string r = "\xEF\xBF\xBD";
    const struct {
        std::string in;
        std::string out;
        std::size_t consumedWhenHolding;
    } cases[] = {
        {"plain", "plain", 5},
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9", 5},
        {"a\xF0\x9F\x91", "a" + r, 1},                        // emoji cut after three bytes
        {"\xE2\x80", r, 0},
        {"\x80z", r + "z", 2},                                // stray continuation byte
        {"\xC0\xAF", r + r, 2},                               // overlong
        {"\xED\xA0\x80", r + r + r, 3},                       // surrogate
        {"\xF4\x90\x80\x80", r + r + r + r, 4},               // above U+10FFFF
        {"\xE2\x28\xA1", r + "(" + r, 3},                     // broken in the middle
        {"\xF0\x9F\x91\x8D", "\xF0\x9F\x91\x8D", 4},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(repaired(c.in), c.out) << c.in;
        std::string held;
        EXPECT_EQ(appendRepairedUtf8(held, c.in, true), c.consumedWhenHolding) << c.in;
    }
}

TEST(StreamingDetokenizer, HoldsBackPartialCharactersUntilComplete) {
    const auto t = load(smallTokenizer({}));
    StreamingDetokenizer stream(t);
    // U+1F44D as four byte tokens, then an 'a'.
    EXPECT_EQ(stream.append(0xF0), "");
    EXPECT_EQ(stream.append(0x9F), "");
    EXPECT_EQ(stream.append(0x91), "");
    EXPECT_EQ(stream.append(0x8D), "\xF0\x9F\x91\x8D");
    EXPECT_EQ(stream.append('a'), "a");
    // A sequence broken by a new lead byte is replaced at once; an unfinished one at the end
    // is replaced by finish().
    EXPECT_EQ(stream.append(0xE2), "");
    EXPECT_EQ(stream.append(0xC3), "\xEF\xBF\xBD");
    EXPECT_EQ(stream.finish(), "\xEF\xBF\xBD");
    EXPECT_EQ(stream.finish(), "");
    EXPECT_EQ(stream.append('b'), "b");
}

class Qwen3Tokenizer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const auto file = testdata::qwen3TokenizerFolder() / "tokenizer.json";
        if (std::filesystem::exists(file)) tokenizer_.emplace(Tokenizer::fromFile(file));
        std::ifstream goldens(std::filesystem::path(MURMURLINE_SOURCE_DIR) / "tests/Inference/Tokenizer/qwen3-token-goldens.json");
        goldens_ = Json::parse(goldens);
    }
    void SetUp() override {
        if (!tokenizer_) FAIL() << testdata::missingQwen3DataMessage();
    }
    static std::optional<Tokenizer> tokenizer_;
    static Json goldens_;
};
std::optional<Tokenizer> Qwen3Tokenizer::tokenizer_;
Json Qwen3Tokenizer::goldens_;

TEST_F(Qwen3Tokenizer, EncodesAsTheReferenceTokenizerDoes) {
    ASSERT_GT(goldens_.size(), 40u);
    for (const auto& golden : goldens_) {
        const auto text = golden["text"].get<std::string>();
        EXPECT_EQ(tokenizer_->encode(text), golden["ids"].get<std::vector<TokenId>>()) << text;
    }
}

TEST_F(Qwen3Tokenizer, DecodesAsTheReferenceTokenizerDoes) {
    for (const auto& golden : goldens_) {
        const auto ids = golden["ids"].get<std::vector<TokenId>>();
        EXPECT_EQ(tokenizer_->decode(ids), golden["decoded"].get<std::string>()) << golden["text"];
    }
}

TEST_F(Qwen3Tokenizer, StreamsValidChunksThatAddUpToTheDecodedText) {
    std::size_t heldBack = 0;
    for (const auto& golden : goldens_) {
        const auto ids = golden["ids"].get<std::vector<TokenId>>();
        StreamingDetokenizer stream(*tokenizer_);
        std::string streamed;
        for (const auto id : ids) {
            const auto chunk = stream.append(id);
            EXPECT_TRUE(isValidUtf8(chunk)) << golden["text"];
            if (chunk.empty()) ++heldBack;
            streamed += chunk;
        }
        streamed += stream.finish();
        EXPECT_EQ(streamed, tokenizer_->decode(ids)) << golden["text"];
    }
    EXPECT_GT(heldBack, 0u) << "no case splits a character across tokens";
}

TEST_F(Qwen3Tokenizer, KnowsTheChatControlTokens) {
    const struct {
        const char* content;
        TokenId id;
        bool special;
    } cases[] = {
        {"<|endoftext|>", 151643, true},
        {"<|im_start|>", 151644, true},
        {"<|im_end|>", 151645, true},
        {"<think>", 151667, false},
        {"</think>", 151668, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tokenizer_->tokenId(c.content), std::optional<TokenId>(c.id)) << c.content;
        EXPECT_EQ(tokenizer_->isSpecial(c.id), c.special) << c.content;
        EXPECT_EQ(tokenizer_->tokenBytes(c.id), c.content);
    }
    EXPECT_EQ(tokenizer_->vocabularySize(), 151669u);
    EXPECT_EQ(tokenizer_->tokenBytes(200000), "");
    const std::vector<TokenId> ids{151644, 872, 198, 6023, 151645};
    EXPECT_EQ(tokenizer_->decode(ids, /*skipSpecialTokens=*/true), "user\nhi");
}

}  // namespace
}  // namespace murmurline
