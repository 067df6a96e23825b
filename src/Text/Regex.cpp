#include "Text/Regex.h"

#include <unicode/regex.h>
#include <unicode/utext.h>

#include <climits>

namespace murmurline {

struct Regex::Compiled {
    std::unique_ptr<icu::RegexPattern> pattern;
};

namespace {

struct UTextCloser {
    void operator()(UText* text) const { utext_close(text); }
};
using UTextHandle = std::unique_ptr<UText, UTextCloser>;

UTextHandle openUtf8(std::string_view text, UErrorCode& status) {
    return UTextHandle(utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status));
}

// Runs `visit(match)` for every match from `fromByte` on, until it returns false.
template <typename Visitor>
void forEachMatch(const icu::RegexPattern& pattern, std::size_t groupCount, std::string_view text,
                  std::size_t fromByte, Visitor&& visit) {
    if (fromByte > text.size() || text.size() > static_cast<std::size_t>(INT32_MAX)) return;
    UErrorCode status = U_ZERO_ERROR;
    UTextHandle utext = openUtf8(text, status);
    if (U_FAILURE(status)) return;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(status));
    if (U_FAILURE(status) || !matcher) return;
    matcher->reset(utext.get());
    if (fromByte > 0) {
        matcher->reset(static_cast<int64_t>(fromByte), status);
        if (U_FAILURE(status)) return;
    }
    while (matcher->find(status) && U_SUCCESS(status)) {
        Regex::Match match;
        match.range = {static_cast<std::size_t>(matcher->start64(status)),
                       static_cast<std::size_t>(matcher->end64(status))};
        match.groups.reserve(groupCount);
        for (std::size_t group = 1; group <= groupCount; ++group) {
            const int64_t start = matcher->start64(static_cast<int32_t>(group), status);
            const int64_t end = matcher->end64(static_cast<int32_t>(group), status);
            if (U_FAILURE(status) || start < 0)
                match.groups.emplace_back(std::nullopt);
            else
                match.groups.emplace_back(TextRange{static_cast<std::size_t>(start), static_cast<std::size_t>(end)});
        }
        if (U_FAILURE(status) || !visit(match)) return;
    }
}

}  // namespace

std::string_view Regex::Match::group(std::string_view text, std::size_t index) const {
    if (index == 0) return range.of(text);
    if (index > groups.size() || !groups[index - 1]) return {};
    return groups[index - 1]->of(text);
}

Regex::Regex(std::shared_ptr<const Compiled> compiled, std::size_t groupCount)
    : compiled_(std::move(compiled)), groupCount_(groupCount) {}
Regex::Regex(const Regex&) = default;
Regex& Regex::operator=(const Regex&) = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
Regex::~Regex() = default;

std::optional<Regex> Regex::compile(std::string_view pattern, Option options) {
    if (pattern.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
    uint32_t flags = 0;
    if ((static_cast<unsigned>(options) & static_cast<unsigned>(Option::caseInsensitive)) != 0)
        flags |= UREGEX_CASE_INSENSITIVE;
    // Compiled from a string the pattern copies, so that it does not refer back to the caller's text.
    const icu::UnicodeString patternText =
        icu::UnicodeString::fromUTF8(icu::StringPiece(pattern.data(), static_cast<int32_t>(pattern.size())));
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError{};
    std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(patternText, flags, parseError, status));
    if (U_FAILURE(status) || !compiled) return std::nullopt;
    const std::unique_ptr<icu::RegexMatcher> probe(compiled->matcher(status));
    if (U_FAILURE(status) || !probe) return std::nullopt;
    const auto groupCount = static_cast<std::size_t>(probe->groupCount());
    auto holder = std::make_shared<Compiled>();
    holder->pattern = std::move(compiled);
    return Regex(std::move(holder), groupCount);
}

std::optional<Regex::Match> Regex::firstMatch(std::string_view text, std::size_t fromByte) const {
    std::optional<Match> found;
    forEachMatch(*compiled_->pattern, groupCount_, text, fromByte, [&](Match& match) {
        found = std::move(match);
        return false;
    });
    return found;
}

std::vector<Regex::Match> Regex::allMatches(std::string_view text) const {
    std::vector<Match> matches;
    forEachMatch(*compiled_->pattern, groupCount_, text, 0, [&](Match& match) {
        matches.push_back(std::move(match));
        return true;
    });
    return matches;
}

std::string Regex::expand(std::string_view text, const Match& match, std::string_view replacementTemplate) const {
    std::string out;
    for (std::size_t i = 0; i < replacementTemplate.size(); ++i) {
        const char c = replacementTemplate[i];
        if (c == '\\' && i + 1 < replacementTemplate.size()) {
            out.push_back(replacementTemplate[++i]);
            continue;
        }
        if (c == '$' && i + 1 < replacementTemplate.size() && replacementTemplate[i + 1] >= '0' &&
            replacementTemplate[i + 1] <= '9') {
            // Take digits while they still name an existing group, so "$12" with one group
            // reads as group 1 followed by "2".
            std::size_t group = static_cast<std::size_t>(replacementTemplate[i + 1] - '0');
            std::size_t next = i + 2;
            while (next < replacementTemplate.size() && replacementTemplate[next] >= '0' &&
                   replacementTemplate[next] <= '9') {
                const std::size_t longer = group * 10 + static_cast<std::size_t>(replacementTemplate[next] - '0');
                if (longer > groupCount_) break;
                group = longer;
                ++next;
            }
            if (group <= groupCount_) out.append(match.group(text, group));
            i = next - 1;
            continue;
        }
        out.push_back(c);
    }
    return out;
}

std::string Regex::replaceAll(std::string_view text, std::string_view replacementTemplate) const {
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    forEachMatch(*compiled_->pattern, groupCount_, text, 0, [&](Match& match) {
        out.append(text.substr(copied, match.range.begin - copied));
        out.append(expand(text, match, replacementTemplate));
        copied = match.range.end;
        return true;
    });
    out.append(text.substr(copied));
    return out;
}

}  // namespace murmurline
