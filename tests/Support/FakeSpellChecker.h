#pragma once

#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Platform/SpellChecker.h"

namespace murmurline {

// A spell checker with a fixed language and word list that records every question, and the
// thread it was asked on.
class FakeSpellChecker final : public SpellChecker {
public:
    struct Question {
        std::string word;
        std::string language;
        std::thread::id thread;
    };

    explicit FakeSpellChecker(std::string language, std::set<std::string, std::less<>> acceptedWords = {});

    std::string language() override;
    bool isCorrectlySpelled(std::string_view word, std::string_view language) override;

    void accept(std::string word);
    std::size_t languageQuestionCount() const;
    std::vector<Question> questions() const;
    // The words asked, in order.
    std::vector<std::string> askedWords() const;

private:
    mutable std::mutex lock_;
    std::string language_;
    std::set<std::string, std::less<>> accepted_;
    std::size_t languageQuestions_ = 0;
    std::vector<Question> questions_;
};

}  // namespace murmurline
