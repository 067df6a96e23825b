#include "Transcription/StreamingTranscriptPolisher.h"

#include <utility>
#include <variant>

#include "Concurrency/ResumeOn.h"
#include "Text/Unicode.h"
#include "Transcription/TranscriptCleaner.h"
#include "Transcription/StreamingTranscriptPolicy.h"
#include "Transcription/StreamingTranscriptReconciler.h"
#include "Transcription/TranscriptPolishPolicy.h"

namespace murmurline {
namespace {

using Reason = StreamingFinalizationDiagnostics::FullPassReason;
using Strategy = StreamingFinalizationDiagnostics::Strategy;

std::size_t wordCount(std::string_view text) {
    return StreamingTranscriptReconciler::words(text).size();
}

std::string fromEnd(std::string_view text) {
    return StreamingTranscriptPolicy::contextSlice(text, true);
}

std::string fromStart(std::string_view text) {
    return StreamingTranscriptPolicy::contextSlice(text, false);
}

std::string joinedWithSpaces(const std::vector<std::string>& parts) {
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) joined += ' ';
        joined += parts[i];
    }
    return joined;
}

}  // namespace

std::shared_ptr<StreamingTranscriptPolisher> StreamingTranscriptPolisher::create(
    bool isEnabled, PostProcessingModel model, std::shared_ptr<TranscriptPolishing> processor,
    Executor& executor) {
    return std::shared_ptr<StreamingTranscriptPolisher>(
        new StreamingTranscriptPolisher(isEnabled, model, std::move(processor), executor));
}

StreamingTranscriptPolisher::StreamingTranscriptPolisher(bool isEnabled, PostProcessingModel model,
                                                         std::shared_ptr<TranscriptPolishing> processor,
                                                         Executor& executor)
    : isEnabled_(isEnabled),
      model_(model),
      processor_(std::move(processor)),
      strand_(executor) {}

Task<void> StreamingTranscriptPolisher::consumeStableSegment(StreamingStableRange range) {
    co_await onStrand(strand_);
    if (!isEnabled_ || encounteredFailure_ || isFinalizing_) co_return;
    const std::string cleaned = TranscriptCleaner::clean(range.source);
    if (cleaned.empty()) co_return;
    auto segments = StreamingTranscriptPolicy::sentenceSegments(cleaned, minimumSegmentWords);
    if (segments.empty()) co_return;

    std::string preceding = fromEnd(range.precedingContext);
    if (pendingSegment_) {
        QueuedSegment held = std::move(*pendingSegment_);
        pendingSegment_.reset();
        if (wordCount(held.source) > heldSegmentMaximumWords) {
            preceding = fromEnd(held.source);
            held.followingContext = fromStart(segments.front());
            enqueue(std::move(held));
        } else {
            segments.front() = held.source + " " + segments.front();
            preceding = held.precedingContext;
        }
    }

    for (std::size_t k = 0; k < segments.size(); ++k) {
        const bool isLast = k + 1 == segments.size();
        std::string following = isLast ? fromStart(range.followingContext) : fromStart(segments[k + 1]);
        const std::string& segment = segments[k];
        QueuedSegment item{segment, preceding, following};
        const bool complete = !isLast || wordCount(segment) > heldSegmentMaximumWords;
        if (complete && (StreamingTranscriptPolicy::endsAtStrongBoundary(segment) || !following.empty()))
            enqueue(std::move(item));
        else
            pendingSegment_ = std::move(item);
        preceding = fromEnd(segment);
    }
}

void StreamingTranscriptPolisher::enqueue(QueuedSegment item) {
    queue_.push_back(std::move(item));
    if (!worker_) worker_ = spawn(strand_, drainQueue(shared_from_this()));
}

Task<void> StreamingTranscriptPolisher::drainQueue(std::shared_ptr<StreamingTranscriptPolisher> self) {
    while (!self->isFinalizing_ && !self->encounteredFailure_ && !self->queue_.empty()) {
        QueuedSegment item = std::move(self->queue_.front());
        self->queue_.pop_front();
        try {
            std::string polished = co_await self->processor_->polishStreamingSegment(
                item.source, item.precedingContext, item.followingContext, self->model_);
            self->polishedSegments_.push_back({std::move(item.source), std::move(polished)});
        } catch (...) {
            // Cancellations too: the rest of the recording is polished in one piece at the end.
            self->encounteredFailure_ = true;
        }
    }
    self->worker_.reset();
}

void StreamingTranscriptPolisher::stopIntake() {
    isFinalizing_ = true;
    queue_.clear();
    pendingSegment_.reset();
}

Task<void> StreamingTranscriptPolisher::cancel() {
    co_await onStrand(strand_);
    stopIntake();
}

Task<LiveDictationResult> StreamingTranscriptPolisher::finalize(std::string rawTranscript) {
    co_await onStrand(strand_);
    stopIntake();
    if (worker_) {
        // Even a caller that is cancelled meanwhile waits for the call under way: its result
        // is reused below, and the model is never asked for two segments at once.
        const JoinHandle<void> worker = *worker_;
        try {
            co_await worker.uncancellable();
        } catch (...) {
            // The worker records its own failures; only its end matters here.
        }
    }

    const std::string cleaned = TranscriptCleaner::clean(rawTranscript);
    const int completed = int(polishedSegments_.size());
    if (!isEnabled_ || cleaned.empty()) {
        StreamingFinalizationDiagnostics diagnostics;
        diagnostics.strategy = Strategy::notApplicable;
        diagnostics.fullPassReason = Reason::postProcessingDisabled;
        diagnostics.completedSegmentCount = completed;
        co_return LiveDictationResult{cleaned, cleaned, diagnostics};
    }
    if (encounteredFailure_)
        co_return co_await wholeTranscriptResult(cleaned, Reason::streamingSegmentFailure);
    if (polishedSegments_.empty())
        co_return co_await wholeTranscriptResult(cleaned, Reason::noCompletedSegments);

    std::vector<std::string> sources;
    for (const auto& segment : polishedSegments_) sources.push_back(segment.source);
    const auto plan = StreamingTranscriptReconciler::anchoredPlan(cleaned, sources);
    if (!plan) co_return co_await wholeTranscriptResult(cleaned, Reason::noSafeAnchors);

    std::vector<std::string> parts;
    bool rangeFailed = false;
    for (const auto& piece : plan->pieces) {
        if (const auto* reused = std::get_if<StreamingTranscriptReconciler::AnchoredPlan::ReusedSegment>(&piece)) {
            parts.push_back(reused->leadingText + polishedSegments_.at(reused->index).polished + reused->trailingText);
            continue;
        }
        const auto& range = std::get<StreamingTranscriptReconciler::AnchoredPlan::UnprocessedRange>(piece);
        try {
            parts.push_back(co_await polishFinalRange(range.source, range.precedingContext,
                                                      range.followingContext));
        } catch (...) {
            rangeFailed = true;
        }
        if (rangeFailed) break;
    }
    if (rangeFailed) co_return co_await wholeTranscriptResult(cleaned, Reason::rangePolishingFailure);

    std::string candidate(Unicode::trimmed(joinedWithSpaces(parts)));
    if (!TranscriptPolishPolicy::isStreamingEditAcceptable(candidate, cleaned))
        co_return co_await wholeTranscriptResult(cleaned, Reason::reconciledCandidateRejected);

    StreamingFinalizationDiagnostics diagnostics;
    diagnostics.strategy = Strategy::anchoredRanges;
    diagnostics.completedSegmentCount = completed;
    diagnostics.reusedSegmentCount = int(plan->reusedSegmentCount);
    diagnostics.reusedWordCount = int(plan->reusedWordCount);
    diagnostics.reprocessedWordCount = int(plan->reprocessedWordCount);
    diagnostics.reprocessedRangeCount = int(plan->reprocessedRangeCount);
    co_return LiveDictationResult{cleaned, std::move(candidate), diagnostics};
}

Task<std::string> StreamingTranscriptPolisher::polishFinalRange(std::string source,
                                                                std::string precedingContext,
                                                                std::string followingContext) {
    const auto chunks = TranscriptPolishPolicy::chunks(source, finalRangeChunkCharacters);
    if (chunks.size() <= 1)
        co_return co_await processor_->polishStreamingSegment(source, precedingContext,
                                                              followingContext, model_);
    std::vector<std::string> polished;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const std::string preceding = i == 0 ? precedingContext : fromEnd(chunks[i - 1]);
        const std::string following = i + 1 == chunks.size() ? followingContext : fromStart(chunks[i + 1]);
        polished.push_back(
            co_await processor_->polishStreamingSegment(chunks[i], preceding, following, model_));
    }
    co_return joinedWithSpaces(polished);
}

Task<LiveDictationResult> StreamingTranscriptPolisher::wholeTranscriptResult(std::string cleaned,
                                                                             Reason reason) {
    std::string transcript;
    bool polished = false;
    try {
        transcript = co_await processor_->polish(cleaned, model_);
        polished = true;
    } catch (...) {
        // The unpolished text stands.
    }
    if (!polished) transcript = cleaned;
    StreamingFinalizationDiagnostics diagnostics;
    diagnostics.strategy = Strategy::wholeTranscript;
    diagnostics.fullPassReason = reason;
    diagnostics.completedSegmentCount = int(polishedSegments_.size());
    diagnostics.reprocessedWordCount = int(wordCount(cleaned));
    diagnostics.reprocessedRangeCount = 1;
    co_return LiveDictationResult{std::move(cleaned), std::move(transcript), diagnostics};
}

}  // namespace murmurline
