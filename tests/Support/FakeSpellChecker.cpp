#include "Support/FakeSpellChecker.h"

namespace murmurline {

FakeSpellChecker::FakeSpellChecker(std::string language, std::set<std::string, std::less<>> acceptedWords)
    : language_(std::move(language)), accepted_(std::move(acceptedWords)) {}

std::string FakeSpellChecker::language() {
    const std::lock_guard guard(lock_);
    ++languageQuestions_;
    return language_;
}

bool FakeSpellChecker::isCorrectlySpelled(std::string_view word, std::string_view language) {
    const std::lock_guard guard(lock_);
    questions_.push_back({std::string(word), std::string(language), std::this_thread::get_id()});
    return accepted_.find(word) != accepted_.end();
}

void FakeSpellChecker::accept(std::string word) {
    const std::lock_guard guard(lock_);
    accepted_.insert(std::move(word));
}

std::size_t FakeSpellChecker::languageQuestionCount() const {
    const std::lock_guard guard(lock_);
    return languageQuestions_;
}

std::vector<FakeSpellChecker::Question> FakeSpellChecker::questions() const {
    const std::lock_guard guard(lock_);
    return questions_;
}

std::vector<std::string> FakeSpellChecker::askedWords() const {
    std::vector<std::string> words;
    for (const auto& question : questions()) words.push_back(question.word);
    return words;
}

}  // namespace murmurline
