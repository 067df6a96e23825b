/*
 * Orders version texts by splitting both into runs of digits, letters and separators and walking
 * the two lists in step. The first position where the kinds differ is settled by rank alone; where
 * they agree, numbers compare by value and letters without regard to case. A list that runs out
 * reads as the end kind from there on.
 */
#include "Platform/Linux/UpdateVersionOrder.h"

#include <vector>

namespace murmurline {
namespace {

// Ranks of the token kinds where two versions first differ in kind: a pre-release's letters
// are older than the end of the version, which is older than a further separated part.
enum class TokenKind { letters = 0, end = 1, separator = 2, number = 3 };

// The text points into the version string given to tokens, which must outlive it.
struct Token {
    TokenKind kind;
    std::string_view text;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lowered(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

std::vector<Token> tokens(std::string_view version) {
    std::vector<Token> result;
    std::size_t i = 0;
    while (i < version.size()) {
        const std::size_t start = i;
        TokenKind kind;
        if (isDigit(version[i])) {
            kind = TokenKind::number;
            while (i < version.size() && isDigit(version[i])) ++i;
        } else if (isLetter(version[i])) {
            kind = TokenKind::letters;
            while (i < version.size() && isLetter(version[i])) ++i;
        } else {
            kind = TokenKind::separator;
            while (i < version.size() && !isDigit(version[i]) && !isLetter(version[i])) ++i;
        }
        // A pre-release's letters are letters with or without a separator before them
        // ("1.0b1", "1.0-beta").
        if (kind == TokenKind::letters && !result.empty() &&
            result.back().kind == TokenKind::separator)
            result.pop_back();
        result.push_back({kind, version.substr(start, i - start)});
    }
    return result;
}

// Numbers of any length, without converting them.
int compareNumbers(std::string_view a, std::string_view b) {
    while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
    while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
    // With leading zeros gone the longer number is the larger, and equal lengths compare digit by
    // digit: "10" beats "9", and "007" equals "7".
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    const int order = a.compare(b);
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

int compareLetters(std::string_view a, std::string_view b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        const char x = lowered(a[i]);
        const char y = lowered(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    // When one is the beginning of the other, the shorter is older: "rc" comes before "rcx".
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return 0;
}

}  // namespace

int UpdateVersionOrder::compare(std::string_view a, std::string_view b) {
    const auto left = tokens(a);
    const auto right = tokens(b);
    for (std::size_t i = 0;; ++i) {
        const TokenKind x = i < left.size() ? left[i].kind : TokenKind::end;
        const TokenKind y = i < right.size() ? right[i].kind : TokenKind::end;
        if (x == TokenKind::end && y == TokenKind::end) return 0;
        // For "1.0b1" against "1.0" the first three tokens agree, then letters (0) meet end (1),
        // giving -1. "1.0.1" has a separator (2) there, giving 1.
        if (x != y) return int(x) < int(y) ? -1 : 1;
        int order = 0;
        if (x == TokenKind::number) order = compareNumbers(left[i].text, right[i].text);
        else if (x == TokenKind::letters) order = compareLetters(left[i].text, right[i].text);
        // Two separators leave order at 0, so "1-0" equals "1.0".
        if (order != 0) return order;
    }
}

}  // namespace murmurline
