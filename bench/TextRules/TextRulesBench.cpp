// Times the transcript rules over long dictations and prints one figure a line: the time of
// one call at 5,000 words, and at 10,000 to show how it grows.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/SpellChecker.h"
#include "Transcription/SpellingDictionary.h"
#include "Transcription/StreamingEmissionTracker.h"
#include "Transcription/StreamingTranscriptPolicy.h"
#include "Transcription/StreamingTranscriptReconciler.h"
#include "Transcription/TranscriptCleaner.h"

namespace murmurline {
namespace {

class AcceptingNothing final : public SpellChecker {
public:
    std::string language() override { return "en_US"; }
    bool isCorrectlySpelled(std::string_view, std::string_view) override { return false; }
};

// A dictation of `words` words: sentences of 4 to 15 words with commas, quotations, fillers,
// false starts, numbers and the odd symbol, from a fixed seed.
std::string dictation(std::size_t words, std::uint32_t seed) {
    static const char* vocabulary[] = {"the", "meeting", "starts", "at", "nine", "and", "we", "should", "review",
                                       "budget", "before", "lunch", "because", "everyone", "is", "busy", "later",
                                       "project", "timeline", "looks", "good", "caf\u00E9", "na\u00EFve", "r\u00E9sum\u00E9"};
    std::string text;
    std::uint32_t state = seed;
    const auto next = [&](std::uint32_t bound) {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) % bound;
    };
    std::size_t written = 0;
    while (written < words) {
        const std::size_t length = 4 + next(12);
        const bool quoted = next(8) == 0;
        if (!text.empty()) text += ' ';
        if (quoted) text += '"';
        for (std::size_t i = 0; i < length && written < words; ++i, ++written) {
            if (i > 0) text += next(7) == 0 ? ", " : " ";
            switch (next(40)) {
                case 0: text += "um, "; break;
                case 1: text += "sto, "; break;
                case 2: text += "5 \u20AC "; break;
                default: break;
            }
            std::string word = vocabulary[next(sizeof vocabulary / sizeof *vocabulary)];
            if (i == 0) word[0] = static_cast<char>(word[0] - 'a' + 'A');
            text += word;
        }
        text += next(5) == 0 ? "?" : ".";
        if (quoted) text += '"';
    }
    return text;
}

// The same dictation as a later pass might give it: every seventh sentence reworded.
std::vector<std::string> earlierSegments(const std::string& transcript) {
    auto segments = StreamingTranscriptPolicy::sentenceSegments(transcript, 4);
    for (std::size_t i = 3; i < segments.size(); i += 7) segments[i].insert(0, "Revised ");
    return segments;
}

double millisecondsPerCall(const std::function<void()>& call) {
    call();  // warm caches and the dictionary
    std::size_t calls = 0;
    const auto start = std::chrono::steady_clock::now();
    auto elapsed = std::chrono::steady_clock::duration::zero();
    while (calls < 3 || elapsed < std::chrono::milliseconds(300)) {
        call();
        ++calls;
        elapsed = std::chrono::steady_clock::now() - start;
    }
    return std::chrono::duration<double, std::milli>(elapsed).count() / static_cast<double>(calls);
}

}  // namespace
}  // namespace murmurline

int main() {
    using namespace murmurline;
    SpellingDictionary dictionary(std::make_shared<AcceptingNothing>(), [](const std::function<void()>& job) { job(); });
    for (const std::size_t words : {5000u, 10000u}) {
        const std::string transcript = dictation(words, 7);
        const std::string cleaned = TranscriptCleaner::clean(transcript, dictionary);
        const auto segments = earlierSegments(cleaned);
        std::size_t sink = 0;

        const double clean = millisecondsPerCall([&] { sink += TranscriptCleaner::clean(transcript, dictionary).size(); });
        const double policy = millisecondsPerCall([&] {
            sink += StreamingTranscriptPolicy::committedSentencePrefix(cleaned, 3).size();
            sink += StreamingTranscriptPolicy::sentenceSegments(cleaned, 4).size();
        });
        const double reconcile = millisecondsPerCall([&] {
            const auto plan = StreamingTranscriptReconciler::anchoredPlan(cleaned, segments);
            sink += plan ? plan->pieces.size() : 0;
        });
        const double track = millisecondsPerCall([&] {
            StreamingEmissionTracker tracker;
            sink += tracker.newRanges(cleaned).size();
            sink += tracker.newRanges(cleaned).size();
        });
        std::printf("TranscriptCleaner::clean, %zu words: %.3f ms per call\n", words, clean);
        std::printf("StreamingTranscriptPolicy committed prefix + merged segments, %zu words: %.3f ms per call\n", words, policy);
        std::printf("StreamingTranscriptReconciler::anchoredPlan, %zu words: %.3f ms per call\n", words, reconcile);
        std::printf("StreamingEmissionTracker first and repeated prefix, %zu words: %.3f ms per call\n", words, track);
        if (sink == 0) std::printf("(nothing produced)\n");
    }
    return 0;
}
