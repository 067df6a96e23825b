#include <nlohmann/json.hpp>

#include "Text/Graphemes.h"
#include "Text/Regex.h"
#include "Text/Unicode.h"
#include "Transcription/TranscriptPolishPolicy.h"

namespace murmurline {
namespace {

constexpr std::string_view codeFence = "```";

const std::optional<Regex>& reasoningBlock() {
    static const auto regex = Regex::compile(R"((?is)<think>.*?</think>)");
    return regex;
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

// Quotation marks at both ends wrap the answer only when no mark of their kind stands between
// them: in "Yes," he said, "fine." they open one quotation and close another.
bool isWrappedInOneQuotation(std::string_view text) {
    if (!isEnclosedInQuotes(text)) return false;
    const Graphemes characters(text);
    const std::string_view inner = characters.slice(1, characters.size() - 1);
    if (characters[0] == "\"") return inner.find('"') == std::string_view::npos;
    return inner.find("\u201C") == std::string_view::npos && inner.find("\u201D") == std::string_view::npos;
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

    std::string text(output);
    if (const auto& regex = reasoningBlock()) text = regex->replaceAll(text, "");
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

    if (isWrappedInOneQuotation(text) && !isEnclosedInQuotes(sourceText)) {
        const Graphemes characters(text);
        text = std::string(characters.slice(1, characters.size() - 1));
    }
    return std::string(Unicode::trimmed(text));
}

std::optional<std::string> TranscriptPolishPolicy::unwrapJSONContainer(std::string_view text) {
    auto answer = readJSONAnswer(text);
    if (answer.container == JSONContainer::none) return std::nullopt;
    return std::move(answer.transcript);
}

}  // namespace murmurline
