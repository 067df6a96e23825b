#include <nlohmann/json.hpp>

#include "Text/Graphemes.h"
#include "Text/Regex.h"
#include "Text/Unicode.h"
#include "Transcription/TranscriptPolishPolicy.h"

namespace murmurline {
namespace {

constexpr std::string_view codeFence = "```";

// Where `tag` next occurs at or after `from`, ignoring the letter case of ASCII letters.
std::size_t findIgnoringCase(std::string_view text, std::string_view tag, std::size_t from) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    for (std::size_t at = text.find('<', from); at != std::string_view::npos; at = text.find('<', at + 1)) {
        if (text.size() - at < tag.size()) break;
        bool same = true;
        for (std::size_t i = 1; i < tag.size() && same; ++i) same = lower(text[at + i]) == tag[i];
        if (same) return at;
    }
    return std::string_view::npos;
}

// Every reasoning block, from an opening tag to the first closing tag after it, goes. Once no
// closing tag follows an opening one, none follows any later one either, so one scan does.
std::string removingReasoningBlocks(std::string_view text) {
    static constexpr std::string_view opening = "<think>";
    static constexpr std::string_view closing = "</think>";
    std::string result;
    std::size_t copied = 0;
    for (;;) {
        const std::size_t open = findIgnoringCase(text, opening, copied);
        if (open == std::string_view::npos) break;
        const std::size_t close = findIgnoringCase(text, closing, open + opening.size());
        if (close == std::string_view::npos) break;
        result.append(text.substr(copied, open - copied));
        copied = close + closing.size();
    }
    result.append(text.substr(copied));
    return result;
}

const std::optional<Regex>& answerLabel() {
    static const auto regex = Regex::compile(
        R"((?i)^(?:(cleaned|edited|polished)\s+)?(transcript|text|output|result|response)\s*:\s*)");
    return regex;
}

const std::optional<Regex>& enclosingElement() {
    static const auto regex =
        Regex::compile(R"((?is)^\s*<([A-Za-z][A-Za-z0-9:_-]*)(?:\s[^>]*)?>\s*(.*?)\s*</\1>\s*$)");
    return regex;
}

enum class JSONContainer { none, string, object };

struct JSONAnswer {
    JSONContainer container = JSONContainer::none;
    std::string transcript;
};

JSONAnswer readJSONAnswer(std::string_view text) {
    const auto value = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded()) return {};
    if (value.is_string()) return {JSONContainer::string, value.get<std::string>()};
    if (!value.is_object()) return {};
    for (const auto key : TranscriptPolishPolicy::jsonAnswerKeys) {
        const auto found = value.find(std::string(key));
        if (found != value.end() && found->is_string()) return {JSONContainer::object, found->get<std::string>()};
    }
    return {};
}

// The label words of an answer label at the start of `text`, lowercased; empty when there is none.
std::string labelWords(std::string_view text, const Regex::Match& match) {
    return Unicode::lowercased(match.group(text, 1)) + " " + Unicode::lowercased(match.group(text, 2));
}

bool isEnclosedInQuotes(std::string_view text) {
    const Graphemes characters(text);
    if (characters.size() < 2) return false;
    const std::string_view first = characters[0];
    const std::string_view last = characters[characters.size() - 1];
    return (first == "\"" && last == "\"") || (first == "\u201C" && last == "\u201D");
}

std::string_view withoutEnclosingQuotes(std::string_view text) {
    const Graphemes characters(text);
    return characters.slice(1, characters.size() - 1);
}

std::optional<std::string> enclosingElementName(std::string_view text) {
    const auto& regex = enclosingElement();
    if (!regex) return std::nullopt;
    const auto match = regex->firstMatch(text);
    if (!match) return std::nullopt;
    return Unicode::lowercased(match->group(text, 1));
}

}  // namespace

std::string TranscriptPolishPolicy::cleanModelOutput(std::string_view output, std::string_view source) {
    // Each wrapper below is one the model adds; when the speaker's own text already has the same
    // shape (a quoted sentence, a sentence that opens with "Result:"), the shape is content.
    const std::string_view sourceText = Unicode::trimmed(source);

    std::string text = removingReasoningBlocks(output);
    text = std::string(Unicode::trimmed(text));

    if (Graphemes::count(text) > 5 && text.starts_with(codeFence) && text.ends_with(codeFence) &&
        !sourceText.starts_with(codeFence)) {
        const auto lineFeed = text.find('\n');
        text.erase(0, lineFeed == std::string::npos ? codeFence.size() : lineFeed + 1);
        text.erase(text.size() - std::min(text.size(), codeFence.size()));
        text = std::string(Unicode::trimmed(text));
    }

    if (const auto& regex = answerLabel()) {
        if (const auto label = regex->firstMatch(text)) {
            const auto sourceLabel = regex->firstMatch(sourceText);
            if (!sourceLabel || labelWords(sourceText, *sourceLabel) != labelWords(text, *label))
                text.erase(0, label->range.end);
        }
    }

    const JSONContainer sourceContainer = readJSONAnswer(sourceText).container;
    const auto sourceElement = enclosingElementName(sourceText);
    for (int pass = 0; pass < 3; ++pass) {
        const std::string before = text;
        if (auto answer = readJSONAnswer(text);
            answer.container != JSONContainer::none && answer.container != sourceContainer) {
            text = std::string(Unicode::trimmed(answer.transcript));
        }
        if (const auto& regex = enclosingElement()) {
            if (const auto match = regex->firstMatch(text)) {
                if (sourceElement != Unicode::lowercased(match->group(text, 1)))
                    text = std::string(Unicode::trimmed(match->group(text, 2)));
            }
        }
        if (text == before) break;
    }

    // Quotation marks the source is written in stay, unless what they hold is a wrapper the
    // source does not hold: then they go too, and the wrapper guard sees it.
    if (isEnclosedInQuotes(text)) {
        const std::string_view inner = withoutEnclosingQuotes(text);
        const bool sourceIsQuoted = isEnclosedInQuotes(sourceText);
        if (!sourceIsQuoted || (containsStructuredWrapper(inner) &&
                                !containsStructuredWrapper(withoutEnclosingQuotes(sourceText))))
            text = std::string(inner);
    }
    return std::string(Unicode::trimmed(text));
}

std::optional<std::string> TranscriptPolishPolicy::unwrapJSONContainer(std::string_view text) {
    auto answer = readJSONAnswer(text);
    if (answer.container == JSONContainer::none) return std::nullopt;
    return std::move(answer.transcript);
}

}  // namespace murmurline
