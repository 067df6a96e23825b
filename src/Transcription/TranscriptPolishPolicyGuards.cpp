#include <algorithm>
#include <array>

#include "Text/Graphemes.h"
#include "Text/Regex.h"
#include "Text/Unicode.h"
#include "Transcription/TranscriptPolishPolicy.h"

namespace murmurline {
namespace {

// The policy's patterns are fixed, so each is compiled once; a pattern that does not compile
// stays absent and its rule is skipped.
struct Patterns {
    std::optional<Regex> underscoreEmphasis = Regex::compile(TranscriptPolishPolicy::underscoreEmphasisPattern);
    std::optional<Regex> markupTag = Regex::compile(TranscriptPolishPolicy::markupTagPattern);
    std::optional<Regex> number = Regex::compile(TranscriptPolishPolicy::numberPattern);
    std::array<std::optional<Regex>, 2> emphasis{Regex::compile(TranscriptPolishPolicy::emphasisPatterns[0]),
                                                 Regex::compile(TranscriptPolishPolicy::emphasisPatterns[1])};
};

const Patterns& patterns() {
    static const Patterns compiled;
    return compiled;
}

bool matches(const std::optional<Regex>& regex, std::string_view text) {
    return regex && regex->matchesAnywhere(text);
}

// Where the code point that ends at `offset` starts.
std::size_t previousCodePointStart(std::string_view text, std::size_t offset) {
    std::size_t start = offset - 1;
    for (int steps = 0; start > 0 && steps < 3 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80; ++steps)
        --start;
    return start;
}

char32_t lastCodePoint(std::string_view text, std::size_t end) {
    std::size_t start = previousCodePointStart(text, end);
    return Unicode::decode(text, start);
}

// A space, a no-break space or a narrow no-break space.
bool isUnitSpace(char32_t c) { return c == U' ' || c == U'\u00A0' || c == U'\u202F'; }

bool isCurrencySign(char32_t c) {
    return c == U'$' || (c >= U'\u00A2' && c <= U'\u00A5') || c == U'\u058F' || c == U'\u060B' ||
           c == U'\u07FE' || c == U'\u07FF' || c == U'\u09F2' || c == U'\u09F3' || c == U'\u09FB' ||
           c == U'\u0AF1' || c == U'\u0BF9' || c == U'\u0E3F' || c == U'\u17DB' ||
           (c >= U'\u20A0' && c <= U'\u20C0') || c == U'\uA838' || c == U'\uFDFC' || c == U'\uFE69' ||
           c == U'\uFF04' || c == U'\uFFE0' || c == U'\uFFE1' || c == U'\uFFE5' || c == U'\uFFE6';
}

bool isSignCharacter(char32_t c) {
    return c == U'+' || c == U'-' || c == U'\u2212' || c == U'\u00B1' || c == U'\u2213';
}

bool isPercentSign(char32_t c) {
    return c == U'%' || c == U'\u2030' || c == U'\u2031' || c == U'\u066A' || c == U'\uFE6A' || c == U'\uFF05';
}

std::string numbersOnly(std::string_view text) {
    std::string digits;
    std::size_t offset = 0;
    while (offset < text.size()) {
        const std::size_t start = offset;
        if (Unicode::isNumber(Unicode::decode(text, offset))) digits.append(text.substr(start, offset - start));
    }
    return digits;
}

}  // namespace

std::string TranscriptPolishPolicy::strippingEmphasisMarkup(std::string_view candidate, std::string_view source) {
    std::string text(candidate);
    if (source.find('*') == std::string_view::npos && text.find('*') != std::string::npos)
        std::erase(text, '*');
    if (source.find('_') == std::string_view::npos && text.find('_') != std::string::npos) {
        if (const auto& regex = patterns().underscoreEmphasis) text = regex->replaceAll(text, "$1");
    }
    return text;
}

bool TranscriptPolishPolicy::containsStructuredWrapper(std::string_view text) {
    const std::string_view trimmed = Unicode::trimmed(text);
    if (trimmed.starts_with('{') && trimmed.ends_with('}')) return true;
    if (trimmed.starts_with('[') && trimmed.ends_with(']')) return true;
    if (trimmed.starts_with("```")) return true;
    return matches(patterns().markupTag, trimmed);
}

std::vector<std::string> TranscriptPolishPolicy::numericFacts(std::string_view text) {
    std::vector<std::string> facts;
    const auto& regex = patterns().number;
    if (!regex) return facts;
    for (const auto& match : regex->allMatches(text)) facts.push_back(numbersOnly(match.range.of(text)));
    return facts;
}

bool TranscriptPolishPolicy::preservesNumericFacts(std::string_view source, std::string_view candidate) {
    auto available = numericFacts(candidate);
    for (const auto& fact : numericFacts(source)) {
        const auto found = std::find(available.begin(), available.end(), fact);
        if (found == available.end()) return false;
        available.erase(found);
    }
    return true;
}

bool TranscriptPolishPolicy::preservesNumericSymbols(std::string_view source, std::string_view candidate) {
    const auto& regex = patterns().number;
    if (!regex) return true;
    // A fact with its symbols, for the facts that carry any: "5" with "%" is not "5".
    const auto symbolicFacts = [&regex](std::string_view text) {
        std::vector<std::string> facts;
        for (const auto& match : regex->allMatches(text)) {
            const auto affixes = numberAffixes(text, match.range);
            if (affixes.leading.empty() && affixes.trailing.empty()) continue;
            facts.push_back(affixSymbols(text, affixes.leading) + '\x1F' + numbersOnly(match.range.of(text)) + '\x1F' +
                            affixSymbols(text, affixes.trailing));
        }
        std::sort(facts.begin(), facts.end());
        return facts;
    };
    return symbolicFacts(source) == symbolicFacts(candidate);
}

TranscriptPolishPolicy::NumberAffixes TranscriptPolishPolicy::numberAffixes(std::string_view text,
                                                                          TextRange number) {
    NumberAffixes affixes{{number.begin, number.begin}, {number.end, number.end}};
    if (number.empty() || number.end > text.size()) return affixes;

    std::size_t offset = number.begin;
    if (Unicode::isNumber(Unicode::decode(text, offset))) {
        std::size_t start = number.begin;
        std::size_t before = start;
        char32_t previous = 0;
        while (start > 0) {
            before = previousCodePointStart(text, start);
            std::size_t cursor = before;
            previous = Unicode::decode(text, cursor);
            if (!isCurrencySign(previous) && !isSignCharacter(previous)) break;
            start = before;
        }
        // After a letter or number the run joins two words ("COVID-19", "2020-2021").
        const bool joinsWords = start > 0 && start != number.begin && Unicode::isLetterOrNumber(previous);
        if (!joinsWords) affixes.leading = {start, number.begin};
    }

    std::size_t lastStart = previousCodePointStart(text, number.end);
    if (Unicode::isNumber(Unicode::decode(text, lastStart))) {
        const auto isUnit = [](char32_t c) { return isPercentSign(c) || isCurrencySign(c); };
        std::size_t end = number.end;
        // Many languages set the unit one space apart ("5 %", "20 €").
        if (end < text.size()) {
            std::size_t cursor = end;
            if (isUnitSpace(Unicode::decode(text, cursor)) && cursor < text.size()) {
                std::size_t unit = cursor;
                if (isUnit(Unicode::decode(text, unit))) end = cursor;
            }
        }
        while (end < text.size()) {
            std::size_t cursor = end;
            if (!isUnit(Unicode::decode(text, cursor))) break;
            end = cursor;
        }
        // A space with no unit after it is not part of the number.
        if (end > number.end && !isUnit(lastCodePoint(text, end))) end = number.end;
        affixes.trailing = {number.end, end};
    }
    return affixes;
}

std::string TranscriptPolishPolicy::affixSymbols(std::string_view text, TextRange affix) {
    const std::string_view symbols = affix.of(text);
    std::string result;
    std::size_t offset = 0;
    while (offset < symbols.size()) {
        const std::size_t start = offset;
        if (isUnitSpace(Unicode::decode(symbols, offset)))
            result += ' ';
        else
            result.append(symbols.substr(start, offset - start));
    }
    return result;
}

bool TranscriptPolishPolicy::passesBasicSafety(std::string_view candidate, std::string_view source) {
    if (candidate.empty()) return false;
    if (containsStructuredWrapper(candidate)) return false;
    if (!preservesNumericFacts(source, candidate)) return false;
    return Graphemes::count(candidate) <= 2 * Graphemes::count(source) + 120;
}

bool TranscriptPolishPolicy::introducesPresentationMarkup(std::string_view candidate, std::string_view source) {
    for (const auto marker : literalMarkupMarkers) {
        if (candidate.find(marker) != std::string_view::npos && source.find(marker) == std::string_view::npos)
            return true;
    }
    for (const auto& pattern : patterns().emphasis) {
        if (matches(pattern, candidate) && !matches(pattern, source)) return true;
    }
    return false;
}

}  // namespace murmurline
