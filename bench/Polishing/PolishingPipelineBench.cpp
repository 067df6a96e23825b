// The polishing pipeline's own cost: a 1,000-word transcript polished whole, and the same
// transcript finalized by the streaming polisher from its live segments, against a runtime
// that answers at once with the text it was asked to polish. The runtime's own time is
// measured and left out, so the figures are the time spent in chunking, prompts, the prefix
// cache, output cleaning and the acceptance rules.

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "Support/EchoingResponder.h"
#include "Support/PostProcessorHarness.h"
#include "Transcription/StreamingTranscriptPolicy.h"
#include "Transcription/StreamingTranscriptReconciler.h"
#include "Transcription/StreamingTranscriptPolisher.h"

using namespace murmurline;

namespace {

std::string transcript(int words) {
    static const char* const sentences[] = {
        "We met at the station a little after nine and walked to the office together.",
        "The plan for the spring release still needs a review from the design team.",
        "Maria thinks the budget is fine, but she wants the numbers checked again.",
        "After lunch we talked about hiring two more people for the support desk.",
        "Nobody expected the meeting to run so long, so we moved the demo to Friday.",
    };
    std::string text;
    int count = 0;
    for (int i = 0; count < words; ++i) {
        const std::string sentence = sentences[i % 5];
        text += (text.empty() ? "" : " ") + sentence;
        count += int(StreamingTranscriptReconciler::words(sentence).size());
    }
    return text;
}

double milliseconds(std::chrono::nanoseconds duration) { return double(duration.count()) / 1e6; }

}  // namespace

int main() {
    constexpr int rounds = 20;
    const std::string text = transcript(1000);
    PostProcessorHarness harness;
    harness.runtime.setResponder(EchoingResponder{});
    harness.run(harness.processor->prepare(PostProcessingModel::qwen3_0_6b, nullptr));

    // Whole transcript, the batch path.
    harness.run(harness.processor->polish(text, PostProcessingModel::qwen3_0_6b));  // warm
    auto runtimeBefore = harness.runtime.timeInRuntime();
    auto callsBefore = harness.runtime.callCount();
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) {
        const auto polished = harness.run(harness.processor->polish(text, PostProcessingModel::qwen3_0_6b));
        if (polished.empty()) return 1;
    }
    auto wall = std::chrono::steady_clock::now() - start;
    auto own = std::chrono::duration_cast<std::chrono::nanoseconds>(wall) -
               (harness.runtime.timeInRuntime() - runtimeBefore);
    std::printf("polish_1000_words_own_ms_per_call %.3f\n", milliseconds(own) / rounds);
    std::printf("polish_1000_words_model_calls_per_call %.1f\n",
                double(harness.runtime.callCount() - callsBefore) / rounds);

    // Live segments, then finalize, the streaming path.
    const auto segments = StreamingTranscriptPolicy::sentenceSegments(text, 4);
    runtimeBefore = harness.runtime.timeInRuntime();
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) {
        auto polisher = StreamingTranscriptPolisher::create(true, PostProcessingModel::qwen3_0_6b,
                                                            std::shared_ptr<TranscriptPolishing>(
                                                                harness.processor.get(), [](auto*) {}),
                                                            harness.loop);
        std::string preceding;
        for (const auto& segment : segments) {
            harness.run(polisher->consumeStableSegment({segment, preceding, {}}));
            preceding = StreamingTranscriptPolicy::contextSlice(segment, true);
        }
        const auto result = harness.run(polisher->finalize(text));
        if (result.transcript.empty()) return 1;
    }
    wall = std::chrono::steady_clock::now() - start;
    own = std::chrono::duration_cast<std::chrono::nanoseconds>(wall) -
          (harness.runtime.timeInRuntime() - runtimeBefore);
    std::printf("streaming_1000_words_own_ms_per_recording %.3f\n", milliseconds(own) / rounds);
    return 0;
}
