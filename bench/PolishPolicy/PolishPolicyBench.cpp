// Times the polish rules on the largest inputs they see: one 2,400-character chunk (the word
// alignment, the acceptance test and the projection) and a whole long transcript (the streaming
// acceptance test). Prints one figure a line: the median of several runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Text/Graphemes.h"
#include "Transcription/TranscriptPolishPolicy.h"

namespace {

using murmurline::Graphemes;
using murmurline::TranscriptPolishPolicy;

constexpr const char* vocabulary[] = {
    "we",      "should", "move",     "the",     "meeting", "to",     "friday", "because", "several",
    "people",  "asked",  "for",      "more",    "time",    "review", "budget", "and",     "notes",
    "from",    "last",   "week",     "i",       "think",   "it",     "makes",  "sense",   "overall",
    "deploy",  "build",  "after",    "lunch",   "report",  "ready",  "by",     "monday",  "honestly",
};

// Dictation-like text of about `characters` characters: lower case, few commas, a doubled word
// now and then, as the recognizer hands it over.
std::string spokenText(std::size_t characters, unsigned seed) {
    std::string text;
    unsigned state = seed;
    std::size_t wordsInSentence = 0;
    while (Graphemes::count(text) < characters) {
        state = state * 1103515245u + 12345u;
        const char* word = vocabulary[(state >> 16) % std::size(vocabulary)];
        if (!text.empty()) text += ' ';
        text += word;
        if ((state >> 8) % 29 == 0) text += std::string(" ") + word;
        if (++wordsInSentence > 12 && (state >> 4) % 5 == 0) {
            text += '.';
            wordsInSentence = 0;
        }
    }
    while (Graphemes::count(text) > characters) text.pop_back();
    return text;
}

// What a well-behaved model answers: sentences capitalized, commas added, doubled words dropped.
std::string politeAnswer(const std::string& source) {
    auto words = TranscriptPolishPolicy::wordTokens(source);
    std::string answer;
    bool capitalize = true;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i + 1 < words.size() && words[i].normalized == words[i + 1].normalized) continue;
        std::string word = words[i].original;
        if (capitalize) word[0] = static_cast<char>(word[0] - 'a' + 'A');
        capitalize = false;
        if (!answer.empty()) answer += ' ';
        answer += word;
        const std::size_t end = words[i].range.end;
        if (end < source.size() && source[end] == '.') {
            answer += '.';
            capitalize = true;
        } else if (i % 9 == 8) {
            answer += ',';
        }
    }
    return answer + ".";
}

double medianMicroseconds(int runs, const std::function<void()>& work) {
    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        work();
        times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// Median and the spread between the fastest and slowest quarter of the runs.
struct Timing {
    double median = 0;
    double lowerQuartile = 0;
    double upperQuartile = 0;
};

Timing timing(int runs, const std::function<void()>& work) {
    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        work();
        times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return {times[times.size() / 2], times[times.size() / 4], times[(3 * times.size()) / 4]};
}

}  // namespace

int main() {
    const std::string chunk = spokenText(TranscriptPolishPolicy::wholeTextChunkCharacters, 7);
    const std::string answer = politeAnswer(chunk);
    const auto sourceWords = TranscriptPolishPolicy::words(chunk);
    const auto answerWords = TranscriptPolishPolicy::words(answer);
    std::printf("chunk: %zu characters, %zu words; answer %zu words\n", Graphemes::count(chunk), sourceWords.size(),
                answerWords.size());

    std::printf("answer accepted: %s, projected: %s\n",
                TranscriptPolishPolicy::isConservativeEditAcceptable(answer, chunk) ? "yes" : "no",
                TranscriptPolishPolicy::conservativeProjection(answer, chunk) == answer ? "unchanged" : "changed");

    std::size_t sink = 0;
    std::printf("wordAlignment, 2400-character chunk: %.1f us\n", medianMicroseconds(31, [&] {
                    sink += TranscriptPolishPolicy::wordAlignment(sourceWords, answerWords).size();
                }));
    std::printf("isConservativeEditAcceptable, 2400-character chunk: %.1f us\n", medianMicroseconds(31, [&] {
                    sink += TranscriptPolishPolicy::isConservativeEditAcceptable(answer, chunk) ? 1 : 0;
                }));
    std::printf("conservativeProjection, 2400-character chunk: %.1f us\n", medianMicroseconds(31, [&] {
                    sink += TranscriptPolishPolicy::conservativeProjection(answer, chunk).has_value() ? 1 : 0;
                }));
    std::printf("isAcceptable, 2400-character chunk: %.1f us\n", medianMicroseconds(31, [&] {
                    sink += TranscriptPolishPolicy::isAcceptable(answer, chunk) ? 1 : 0;
                }));

    const std::string transcript = spokenText(30000, 11);
    const std::string polished = politeAnswer(transcript);
    std::printf("isStreamingEditAcceptable, %zu-word transcript: %.1f us\n", TranscriptPolishPolicy::words(transcript).size(),
                medianMicroseconds(5, [&] {
                    sink += TranscriptPolishPolicy::isStreamingEditAcceptable(polished, transcript) ? 1 : 0;
                }));

    // Answers of reasoning-tag markers before the sentence, none of them closed (the slowest
    // shape for a scan that looks for the end of each block): twice the markers should cost
    // about twice the time, and the plain answer of the same length is the baseline.
    const std::string sentence = "We moved the launch to Friday.";
    std::string markers1800;
    for (int i = 0; i < 1800; ++i) markers1800 += "<think> ";
    const std::string markers3600 = markers1800 + markers1800;
    for (const auto& [name, answerText] :
         {std::pair{"plain answer of 14,400 characters", std::string(markers1800.size(), 'a') + " " + sentence},
          std::pair{"1,800 unclosed <think> markers", markers1800 + sentence},
          std::pair{"3,600 unclosed <think> markers", markers3600 + sentence}}) {
        const Timing t = timing(21, [&] { sink += TranscriptPolishPolicy::cleanModelOutput(answerText, sentence).size(); });
        std::printf("cleanModelOutput, %s: median %.1f us (quartiles %.1f to %.1f)\n", name, t.median, t.lowerQuartile,
                    t.upperQuartile);
    }
    return sink == 0 ? 1 : 0;
}
