#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Concurrency/Executor.h"
#include "Concurrency/JoinHandle.h"
#include "Concurrency/Strand.h"
#include "Concurrency/Task.h"
#include "Models/PostProcessingModel.h"
#include "Transcription/LiveDictationResult.h"
#include "Transcription/StreamingStableRange.h"
#include "Transcription/TranscriptPolishing.h"

namespace murmurline {

// Polishes a recording's stable sentences while the user speaks, one at a time on a single
// worker, and assembles the final text when the recording ends: segments that still stand in
// the final transcript are reused, only the rest is polished, and the whole transcript is
// polished in one call whenever that is not safe. One per recording; never fails.
//
// A serial service: its state lives on its strand, and while the worker waits for the model
// the polisher takes new segments, finalizes or cancels. Create it with `create`; the worker
// keeps it alive until its call in progress returns.
class StreamingTranscriptPolisher : public std::enable_shared_from_this<StreamingTranscriptPolisher> {
public:
    struct QueuedSegment {
        std::string source;
        std::string precedingContext;
        std::string followingContext;
        friend bool operator==(const QueuedSegment&, const QueuedSegment&) = default;
    };
    struct Segment {
        std::string source;
        std::string polished;
        friend bool operator==(const Segment&, const Segment&) = default;
    };

    static constexpr std::size_t minimumSegmentWords = 4;
    // A last segment of this many words or fewer waits for the next range.
    static constexpr std::size_t heldSegmentMaximumWords = 3;
    static constexpr std::size_t finalRangeChunkCharacters = 600;

    static std::shared_ptr<StreamingTranscriptPolisher> create(
        bool isEnabled, PostProcessingModel model, std::shared_ptr<TranscriptPolishing> processor,
        Executor& executor);

    // Takes one stable range of the live transcript; the live pipeline awaits each in order.
    Task<void> consumeStableSegment(StreamingStableRange range);
    // The final text for the recognizer's final transcript.
    Task<LiveDictationResult> finalize(std::string rawTranscript);
    // Stops intake and empties the queue; a polish call under way finishes.
    Task<void> cancel();

private:
    StreamingTranscriptPolisher(bool isEnabled, PostProcessingModel model,
                                std::shared_ptr<TranscriptPolishing> processor, Executor& executor);

    void enqueue(QueuedSegment item);
    static Task<void> drainQueue(std::shared_ptr<StreamingTranscriptPolisher> self);
    Task<std::string> polishFinalRange(std::string source, std::string precedingContext,
                                       std::string followingContext);
    Task<LiveDictationResult> wholeTranscriptResult(
        std::string cleaned, StreamingFinalizationDiagnostics::FullPassReason reason);
    void stopIntake();

    bool isEnabled_;
    PostProcessingModel model_;
    std::shared_ptr<TranscriptPolishing> processor_;
    Strand strand_;

    std::vector<Segment> polishedSegments_;
    std::deque<QueuedSegment> queue_;
    std::optional<QueuedSegment> pendingSegment_;
    std::optional<JoinHandle<void>> worker_;
    bool isFinalizing_ = false;
    bool encounteredFailure_ = false;
};

}  // namespace murmurline
