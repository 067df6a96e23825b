#include "Inference/Tokenizer/Tokenizer.h"

#include "Inference/Tokenizer/TokenizerError.h"
#include "Inference/Core/ForeignJson.h"
#include "Inference/Tokenizer/TokenizerJsonReader.h"
#include "Inference/Tokenizer/Utf8Repair.h"

#include <nlohmann/json.hpp>
#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <queue>
#include <unordered_map>
#include <utility>

namespace murmurline {
namespace {

using Json = nlohmann::json;

// The GPT-2 split that a ByteLevel pre-tokenizer applies itself when asked to ("use_regex").
constexpr const char* byteLevelPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

// Byte-level BPE spells every byte as a printable character so that vocabulary entries are
// text; this inverts that alphabet: code point -> byte, -1 for code points outside it.
std::array<int, 324> byteLevelDecodingTable() {
    std::array<int, 324> table{};
    table.fill(-1);
    int next = 256;
    for (int byte = 0; byte < 256; ++byte) {
        const bool printable = (byte >= '!' && byte <= '~') || (byte >= 0xA1 && byte <= 0xAC) ||
                               (byte >= 0xAE && byte <= 0xFF);
        table[static_cast<std::size_t>(printable ? byte : next++)] = byte;
    }
    return table;
}

std::string rawBytesOfByteLevelToken(std::string_view token) {
    static const auto table = byteLevelDecodingTable();
    std::string bytes;
    bytes.reserve(token.size());
    std::int32_t i = 0;
    const auto length = static_cast<std::int32_t>(token.size());
    while (i < length) {
        UChar32 codePoint = 0;
        U8_NEXT(token.data(), i, length, codePoint);
        if (codePoint < 0 || static_cast<std::size_t>(codePoint) >= table.size() ||
            table[static_cast<std::size_t>(codePoint)] < 0)
            throw TokenizerError("The vocabulary entry \"" + std::string(token) +
                                 "\" is not written in the byte-level alphabet.");
        bytes.push_back(static_cast<char>(table[static_cast<std::size_t>(codePoint)]));
    }
    return bytes;
}

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool isStrippableSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string typeOf(const Json& node) {
    return node.is_object() && node.contains("type") && node["type"].is_string()
               ? node["type"].get<std::string>()
               : std::string("(untyped)");
}

std::uint64_t pairKey(TokenId left, TokenId right) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(left)) << 32) |
           static_cast<std::uint32_t>(right);
}

}  // namespace

class Tokenizer::Tables {
public:
    struct Merge {
        std::int32_t rank;
        TokenId merged;
    };
    struct AddedToken {
        std::string content;
        TokenId id;
        bool lstrip;
        bool rstrip;
    };

    explicit Tables(TokenizerJsonReader contents);

    std::vector<TokenId> encode(std::string_view text) const;

    std::vector<std::string> bytesById;
    std::vector<std::uint8_t> specialById;
    std::unordered_map<std::string, TokenId> vocabularyByBytes;
    std::unordered_map<std::string, TokenId> addedByContent;

private:
    void loadModel(const Json& model, TokenizerJsonReader& contents);
    void loadAddedTokens(const Json& addedTokens);
    void loadNormalizer(const Json& normalizer);
    void loadPreTokenizer(const Json& preTokenizer);
    void addSplitPattern(const std::string& pattern, bool literal);
    void setToken(TokenId id, std::string bytes);

    // Ids index the tables directly, so they must be nearly dense: a few gaps are allowed (a
    // model may reserve ids), a table sized by one far-off id is not.
    static constexpr std::size_t idSlack = 4096;
    std::size_t entryCount_ = 0;

    void encodeSegment(std::string_view segment, std::vector<TokenId>& out) const;
    std::string normalize(std::string_view segment) const;
    void split(const icu::RegexPattern& pattern, std::string_view text,
               std::vector<std::string_view>& out) const;
    void mergePiece(std::string_view piece, std::vector<TokenId>& out) const;

    std::array<TokenId, 256> byteTokens_{};
    std::unordered_map<std::uint64_t, Merge> merges_;
    // Added tokens by their first byte, longest first so that the longest match wins.
    std::array<std::vector<AddedToken>, 256> addedByFirstByte_;
    std::vector<const icu::Normalizer2*> normalizers_;
    std::vector<std::unique_ptr<icu::RegexPattern>> splitPatterns_;
    bool addPrefixSpace_ = false;
    bool sawByteLevel_ = false;
};

Tokenizer::Tables::Tables(TokenizerJsonReader contents) {
    const auto& root = contents.description;
    if (!root.is_object()) throw TokenizerError("The tokenizer description is not a JSON object.");
    const auto addedTokens = root.find("added_tokens");
    entryCount_ = contents.vocabulary.size() +
               (addedTokens != root.end() && addedTokens->is_array() ? addedTokens->size() : 0);
    loadModel(root.value("model", Json()), contents);
    loadAddedTokens(root.value("added_tokens", Json::array()));
    loadNormalizer(root.value("normalizer", Json()));
    loadPreTokenizer(root.value("pre_tokenizer", Json()));
    if (!sawByteLevel_)
        throw TokenizerError("The pre-tokenizer has no ByteLevel step; only byte-level BPE is supported.");
    const auto decoder = root.value("decoder", Json());
    if (!decoder.is_null() && typeOf(decoder) != "ByteLevel")
        throw TokenizerError("The decoder type " + quotedExcerpt(typeOf(decoder)) + " is not supported.");
}

void Tokenizer::Tables::setToken(TokenId id, std::string bytes) {
    if (id < 0) throw TokenizerError("A token has a negative id.");
    const auto index = static_cast<std::size_t>(id);
    if (index >= entryCount_ + idSlack)
        throw TokenizerError("The token id " + std::to_string(id) + " lies far beyond the " + std::to_string(entryCount_) +
                             " entries of the vocabulary and added tokens.");
    if (index >= bytesById.size()) {
        bytesById.resize(index + 1);
        specialById.resize(index + 1, 0);
    }
    bytesById[index] = std::move(bytes);
}

void Tokenizer::Tables::loadModel(const Json& model, TokenizerJsonReader& contents) {
    if (typeOf(model) != "BPE")
        throw TokenizerError("The tokenizer model type " + quotedExcerpt(typeOf(model)) + " is not supported.");
    if (model.value("byte_fallback", false))
        throw TokenizerError("BPE with byte fallback is not supported.");
    for (const char* affix : {"continuing_subword_prefix", "end_of_word_suffix"}) {
        const auto value = model.value(affix, Json());
        if (value.is_string() && !value.get<std::string>().empty())
            throw TokenizerError(std::string("BPE with a ") + affix + " is not supported.");
    }
    if (!contents.hasVocabulary) throw TokenizerError("The tokenizer description is malformed: it has no model vocabulary.");
    vocabularyByBytes.reserve(contents.vocabulary.size());
    for (const auto& [token, id] : contents.vocabulary) {
        auto bytes = rawBytesOfByteLevelToken(token);
        setToken(id, bytes);
        vocabularyByBytes.emplace(std::move(bytes), id);
    }
    for (int byte = 0; byte < 256; ++byte) {
        const auto found = vocabularyByBytes.find(std::string(1, static_cast<char>(byte)));
        if (found == vocabularyByBytes.end())
            throw TokenizerError("The vocabulary lacks a token for the byte " + std::to_string(byte) + ".");
        byteTokens_[static_cast<std::size_t>(byte)] = found->second;
    }
    merges_.reserve(contents.merges.size());
    std::int32_t rank = 0;
    for (const auto& [left, right] : contents.merges) {
        const auto leftBytes = rawBytesOfByteLevelToken(left);
        const auto rightBytes = rawBytesOfByteLevelToken(right);
        const auto l = vocabularyByBytes.find(leftBytes);
        const auto r = vocabularyByBytes.find(rightBytes);
        const auto m = vocabularyByBytes.find(leftBytes + rightBytes);
        if (l == vocabularyByBytes.end() || r == vocabularyByBytes.end() || m == vocabularyByBytes.end())
            throw TokenizerError("The merge " + quotedExcerpt(left + " " + right) + " names a token outside the vocabulary.");
        merges_.emplace(pairKey(l->second, r->second), Merge{rank++, m->second});
    }
}

void Tokenizer::Tables::loadAddedTokens(const Json& addedTokens) {
    if (!addedTokens.is_array()) throw TokenizerError("The added tokens are not a list.");
    for (const auto& token : addedTokens) {
        if (!token.is_object() || !token.contains("content") || !token["content"].is_string() || !token.contains("id") ||
            !token["id"].is_number_integer())
            throw TokenizerError("An added token lacks a text \"content\" or an integer \"id\".");
        const auto& id = token["id"];
        if (id.is_number_unsigned() ? id.get<std::uint64_t>() > 0x7FFFFFFFu
                                    : (id.get<std::int64_t>() < 0 || id.get<std::int64_t>() > 0x7FFFFFFF))
            throw TokenizerError("The added token " + quotedExcerpt(token["content"].get<std::string>()) +
                                 " has an invalid id.");
        AddedToken added{token["content"].get<std::string>(), static_cast<TokenId>(id.get<std::int64_t>()),
                         token.value("lstrip", false), token.value("rstrip", false)};
        if (added.content.empty()) throw TokenizerError("An added token is empty.");
        setToken(added.id, added.content);
        specialById[static_cast<std::size_t>(added.id)] = token.value("special", false) ? 1 : 0;
        addedByContent[added.content] = added.id;
        addedByFirstByte_[static_cast<unsigned char>(added.content[0])].push_back(std::move(added));
    }
    for (auto& candidates : addedByFirstByte_)
        std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
            return a.content.size() > b.content.size();
        });
}

void Tokenizer::Tables::loadNormalizer(const Json& normalizer) {
    if (normalizer.is_null()) return;
    const auto type = typeOf(normalizer);
    if (type == "Sequence") {
        for (const auto& step : normalizer.at("normalizers")) loadNormalizer(step);
        return;
    }
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* instance = nullptr;
    if (type == "NFC") instance = icu::Normalizer2::getNFCInstance(status);
    else if (type == "NFD") instance = icu::Normalizer2::getNFDInstance(status);
    else if (type == "NFKC") instance = icu::Normalizer2::getNFKCInstance(status);
    else if (type == "NFKD") instance = icu::Normalizer2::getNFKDInstance(status);
    else throw TokenizerError("The normalizer type " + quotedExcerpt(type) + " is not supported.");
    if (U_FAILURE(status)) throw TokenizerError(std::string("ICU normalization is unavailable: ") + u_errorName(status));
    normalizers_.push_back(instance);
}

void Tokenizer::Tables::addSplitPattern(const std::string& pattern, bool literal) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError where{};
    std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(
        icu::UnicodeString::fromUTF8(pattern), literal ? UREGEX_LITERAL : 0, where, status));
    if (U_FAILURE(status))
        throw TokenizerError("The split pattern " + quotedExcerpt(pattern) + " does not compile (" +
                             u_errorName(status) + " at offset " + std::to_string(where.offset) + ").");
    splitPatterns_.push_back(std::move(compiled));
}

void Tokenizer::Tables::loadPreTokenizer(const Json& preTokenizer) {
    if (preTokenizer.is_null()) return;
    const auto type = typeOf(preTokenizer);
    if (type == "Sequence") {
        for (const auto& step : preTokenizer.at("pretokenizers")) loadPreTokenizer(step);
    } else if (type == "Split") {
        const auto behavior = preTokenizer.value("behavior", std::string());
        if (behavior != "Isolated" || preTokenizer.value("invert", false))
            throw TokenizerError("The Split behaviour " + quotedExcerpt(behavior) + " is not supported.");
        const auto& pattern = preTokenizer.at("pattern");
        if (pattern.contains("Regex")) addSplitPattern(pattern["Regex"].get<std::string>(), false);
        else addSplitPattern(pattern.at("String").get<std::string>(), true);
    } else if (type == "ByteLevel") {
        sawByteLevel_ = true;
        addPrefixSpace_ = preTokenizer.value("add_prefix_space", false);
        if (preTokenizer.value("use_regex", true)) addSplitPattern(byteLevelPattern, false);
    } else {
        throw TokenizerError("The pre-tokenizer type " + quotedExcerpt(type) + " is not supported.");
    }
}

std::vector<TokenId> Tokenizer::Tables::encode(std::string_view text) const {
    std::vector<TokenId> out;
    out.reserve(text.size() / 3 + 1);
    std::size_t segmentStart = 0;
    std::size_t position = 0;
    bool stripLeadingSpace = false;
    while (position < text.size()) {
        const AddedToken* match = nullptr;
        for (const auto& candidate : addedByFirstByte_[static_cast<unsigned char>(text[position])]) {
            if (text.substr(position).starts_with(candidate.content)) {
                match = &candidate;
                break;
            }
        }
        if (match == nullptr) {
            ++position;
            continue;
        }
        auto segment = text.substr(segmentStart, position - segmentStart);
        if (stripLeadingSpace)
            while (!segment.empty() && isStrippableSpace(segment.front())) segment.remove_prefix(1);
        if (match->lstrip)
            while (!segment.empty() && isStrippableSpace(segment.back())) segment.remove_suffix(1);
        encodeSegment(segment, out);
        out.push_back(match->id);
        position += match->content.size();
        segmentStart = position;
        stripLeadingSpace = match->rstrip;
    }
    auto rest = text.substr(segmentStart);
    if (stripLeadingSpace)
        while (!rest.empty() && isStrippableSpace(rest.front())) rest.remove_prefix(1);
    encodeSegment(rest, out);
    return out;
}

std::string Tokenizer::Tables::normalize(std::string_view segment) const {
    if (normalizers_.empty() || isAscii(segment)) return std::string(segment);
    // fromUTF8 replaces ill-formed bytes with U+FFFD, so everything after this is valid UTF-8.
    auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(segment.data(), static_cast<int32_t>(segment.size())));
    for (const auto* normalizer : normalizers_) {
        UErrorCode status = U_ZERO_ERROR;
        if (normalizer->isNormalized(text, status) && U_SUCCESS(status)) continue;
        status = U_ZERO_ERROR;
        text = normalizer->normalize(text, status);
        if (U_FAILURE(status)) throw TokenizerError(std::string("Normalization failed: ") + u_errorName(status));
    }
    std::string normalized;
    text.toUTF8String(normalized);
    return normalized;
}

void Tokenizer::Tables::split(const icu::RegexPattern& pattern, std::string_view text,
                              std::vector<std::string_view>& out) const {
    // The regex engine works on UTF-16; remember where each UTF-16 unit starts in the UTF-8
    // text so that the pieces stay views of the original bytes.
    std::vector<char16_t> units;
    std::vector<std::uint32_t> byteOffset;
    units.reserve(text.size());
    byteOffset.reserve(text.size() + 1);
    std::int32_t i = 0;
    const auto length = static_cast<std::int32_t>(text.size());
    while (i < length) {
        const auto start = static_cast<std::uint32_t>(i);
        UChar32 codePoint = 0;
        U8_NEXT(text.data(), i, length, codePoint);
        if (codePoint < 0) codePoint = 0xFFFD;
        if (codePoint > 0xFFFF) {
            units.push_back(static_cast<char16_t>(U16_LEAD(codePoint)));
            units.push_back(static_cast<char16_t>(U16_TRAIL(codePoint)));
            byteOffset.push_back(start);
            byteOffset.push_back(start);
        } else {
            units.push_back(static_cast<char16_t>(codePoint));
            byteOffset.push_back(start);
        }
    }
    byteOffset.push_back(static_cast<std::uint32_t>(text.size()));

    const icu::UnicodeString input(false, units.data(), static_cast<int32_t>(units.size()));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(input, status));
    if (U_FAILURE(status)) throw TokenizerError(std::string("The split pattern failed: ") + u_errorName(status));
    auto emit = [&](std::int32_t from, std::int32_t to) {
        if (to <= from) return;
        const auto begin = byteOffset[static_cast<std::size_t>(from)];
        const auto end = byteOffset[static_cast<std::size_t>(to)];
        out.push_back(text.substr(begin, end - begin));
    };
    std::int32_t previousEnd = 0;
    while (matcher->find(status) && U_SUCCESS(status)) {
        const auto start = matcher->start(status);
        const auto end = matcher->end(status);
        if (end == start) continue;
        emit(previousEnd, start);
        emit(start, end);
        previousEnd = end;
    }
    if (U_FAILURE(status)) throw TokenizerError(std::string("The split pattern failed: ") + u_errorName(status));
    emit(previousEnd, static_cast<std::int32_t>(units.size()));
}

void Tokenizer::Tables::encodeSegment(std::string_view segment, std::vector<TokenId>& out) const {
    if (segment.empty()) return;
    const auto normalized = normalize(segment);
    std::vector<std::string_view> pieces{std::string_view(normalized)};
    std::vector<std::string_view> next;
    for (const auto& pattern : splitPatterns_) {
        next.clear();
        for (const auto piece : pieces) split(*pattern, piece, next);
        pieces.swap(next);
    }
    std::string prefixed;
    for (const auto piece : pieces) {
        if (addPrefixSpace_ && !piece.starts_with(' ')) {
            prefixed = " ";
            prefixed.append(piece);
            mergePiece(prefixed, out);
        } else {
            mergePiece(piece, out);
        }
    }
}

void Tokenizer::Tables::mergePiece(std::string_view piece, std::vector<TokenId>& out) const {
    if (piece.size() == 1) {
        out.push_back(byteTokens_[static_cast<unsigned char>(piece[0])]);
        return;
    }
    struct Symbol {
        TokenId id;
        std::int32_t previous;
        std::int32_t next;
    };
    struct Candidate {
        std::int32_t rank;
        std::int32_t left;
        TokenId leftId;
        TokenId rightId;
        TokenId merged;
        // The lowest rank merges first; among equal ranks the leftmost pair.
        bool operator>(const Candidate& other) const {
            return rank != other.rank ? rank > other.rank : left > other.left;
        }
    };
    const auto count = static_cast<std::int32_t>(piece.size());
    std::vector<Symbol> symbols(piece.size());
    for (std::int32_t i = 0; i < count; ++i)
        symbols[static_cast<std::size_t>(i)] = {byteTokens_[static_cast<unsigned char>(piece[static_cast<std::size_t>(i)])],
                                                i - 1, i + 1 < count ? i + 1 : -1};

    std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> queue;
    auto consider = [&](std::int32_t left) {
        if (left < 0) return;
        const auto right = symbols[static_cast<std::size_t>(left)].next;
        if (right < 0) return;
        const auto leftId = symbols[static_cast<std::size_t>(left)].id;
        const auto rightId = symbols[static_cast<std::size_t>(right)].id;
        const auto found = merges_.find(pairKey(leftId, rightId));
        if (found != merges_.end())
            queue.push({found->second.rank, left, leftId, rightId, found->second.merged});
    };
    for (std::int32_t i = 0; i + 1 < count; ++i) consider(i);

    constexpr TokenId removed = -1;
    while (!queue.empty()) {
        const auto candidate = queue.top();
        queue.pop();
        auto& left = symbols[static_cast<std::size_t>(candidate.left)];
        if (left.id != candidate.leftId || left.next < 0) continue;
        auto& right = symbols[static_cast<std::size_t>(left.next)];
        if (right.id != candidate.rightId) continue;
        left.id = candidate.merged;
        right.id = removed;
        left.next = right.next;
        if (right.next >= 0) symbols[static_cast<std::size_t>(right.next)].previous = candidate.left;
        consider(left.previous);
        consider(candidate.left);
    }
    for (std::int32_t i = 0; i >= 0; i = symbols[static_cast<std::size_t>(i)].next)
        out.push_back(symbols[static_cast<std::size_t>(i)].id);
}

Tokenizer::Tokenizer(std::shared_ptr<const Tables> tables) : tables_(std::move(tables)) {}

Tokenizer Tokenizer::fromFile(const std::filesystem::path& tokenizerJson) {
    std::ifstream file(tokenizerJson, std::ios::binary | std::ios::ate);
    if (!file) throw TokenizerError("The tokenizer file " + tokenizerJson.string() + " cannot be read.");
    std::string contents(static_cast<std::size_t>(file.tellg()), '\0');
    file.seekg(0);
    if (!file.read(contents.data(), static_cast<std::streamsize>(contents.size())))
        throw TokenizerError("The tokenizer file " + tokenizerJson.string() + " cannot be read.");
    try {
        return fromJson(contents);
    } catch (const TokenizerError& error) {
        throw TokenizerError("The tokenizer file " + tokenizerJson.string() + " is unusable: " + error.what());
    }
}

Tokenizer Tokenizer::fromJson(std::string_view tokenizerJson) {
    auto contents = TokenizerJsonReader::read(tokenizerJson);
    try {
        return Tokenizer(std::make_shared<const Tables>(std::move(contents)));
    } catch (const Json::exception& error) {
        throw TokenizerError(std::string("The tokenizer description is malformed: ") + error.what());
    }
}

std::vector<TokenId> Tokenizer::encode(std::string_view text) const { return tables_->encode(text); }

std::string Tokenizer::decode(std::span<const TokenId> tokens, bool skipSpecialTokens) const {
    std::string bytes;
    for (const auto token : tokens) {
        if (skipSpecialTokens && isSpecial(token)) continue;
        bytes.append(tokenBytes(token));
    }
    std::string text;
    text.reserve(bytes.size());
    appendRepairedUtf8(text, bytes, /*holdIncompleteTail=*/false);
    return text;
}

std::string_view Tokenizer::tokenBytes(TokenId token) const {
    if (token < 0 || static_cast<std::size_t>(token) >= tables_->bytesById.size()) return {};
    return tables_->bytesById[static_cast<std::size_t>(token)];
}

std::optional<TokenId> Tokenizer::tokenId(std::string_view token) const {
    const std::string key(token);
    if (const auto added = tables_->addedByContent.find(key); added != tables_->addedByContent.end())
        return added->second;
    if (const auto entry = tables_->vocabularyByBytes.find(key); entry != tables_->vocabularyByBytes.end())
        return entry->second;
    return std::nullopt;
}

bool Tokenizer::isSpecial(TokenId token) const {
    return token >= 0 && static_cast<std::size_t>(token) < tables_->specialById.size() &&
           tables_->specialById[static_cast<std::size_t>(token)] != 0;
}

std::size_t Tokenizer::vocabularySize() const { return tables_->bytesById.size(); }

}  // namespace murmurline
