#include "Transcription/StreamingTranscriptReconciler.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <unordered_map>

#include "Text/Graphemes.h"
#include "Text/Unicode.h"
#include "Transcription/StreamingTranscriptPolicy.h"

namespace murmurline {
namespace {

using Plan = StreamingTranscriptReconciler::AnchoredPlan;
using WordId = std::uint32_t;
constexpr WordId absentWord = UINT32_MAX;

// Everything the anchoring asks of the final transcript, worked out once so that each
// question is answered without scanning the text again.
class FinalTranscript {
public:
    explicit FinalTranscript(std::string_view text)
        : text_(text), words_(StreamingTranscriptReconciler::words(text)) {
        ids_.reserve(words_.size());
        for (const auto& word : words_) {
            const auto [entry, inserted] = vocabulary_.try_emplace(word.normalized, static_cast<WordId>(vocabulary_.size()));
            ids_.push_back(entry->second);
            if (inserted) positions_.emplace_back();
            positions_[entry->second].push_back(ids_.size() - 1);
        }
        const auto ends = StreamingTranscriptPolicy::sentenceEnds(Graphemes(text));
        // Gap k lies between word k and word k + 1 (the last gap runs to the end of the text).
        firstEndInGap_.assign(words_.size(), std::nullopt);
        lastEndInGap_.assign(words_.size(), std::nullopt);
        auto end = ends.begin();
        for (std::size_t k = 0; k < words_.size(); ++k) {
            const std::size_t gapStart = words_[k].range.end;
            const std::size_t gapEnd = k + 1 < words_.size() ? words_[k + 1].range.begin : text.size();
            end = std::lower_bound(end, ends.end(), gapStart);
            for (auto inGap = end; inGap != ends.end() && *inGap <= gapEnd; ++inGap) {
                if (!firstEndInGap_[k]) firstEndInGap_[k] = *inGap;
                lastEndInGap_[k] = *inGap;
            }
        }
    }

    std::string_view text() const { return text_; }
    const std::vector<StreamingTranscriptReconciler::Word>& words() const { return words_; }
    std::size_t wordCount() const { return words_.size(); }

    std::vector<WordId> idsOf(std::string_view segment) const {
        std::vector<WordId> ids;
        for (const auto& word : StreamingTranscriptReconciler::words(segment)) {
            const auto found = vocabulary_.find(word.normalized);
            ids.push_back(found == vocabulary_.end() ? absentWord : found->second);
        }
        return ids;
    }

    bool matchesAt(const std::vector<WordId>& segment, std::size_t position) const {
        if (position + segment.size() > ids_.size()) return false;
        return std::equal(segment.begin(), segment.end(), ids_.begin() + static_cast<std::ptrdiff_t>(position));
    }

    // Up to `limit` match positions at or after `from`, ascending.
    std::vector<std::size_t> matches(const std::vector<WordId>& segment, std::size_t from, std::size_t limit) const {
        std::vector<std::size_t> found;
        if (segment.empty() || segment.front() == absentWord) return found;
        const auto& candidates = positions_[segment.front()];
        for (auto candidate = std::lower_bound(candidates.begin(), candidates.end(), from);
             candidate != candidates.end() && found.size() < limit; ++candidate) {
            if (matchesAt(segment, *candidate)) found.push_back(*candidate);
        }
        return found;
    }

    // Whether word k ends a sentence, by the same rule as the segmentation.
    bool endsSentence(std::size_t k) const { return k + 1 == words_.size() || firstEndInGap_[k].has_value(); }
    std::optional<std::size_t> firstEndAfterWord(std::size_t k) const { return firstEndInGap_[k]; }
    std::optional<std::size_t> lastEndAfterWord(std::size_t k) const { return lastEndInGap_[k]; }

private:
    std::string_view text_;
    std::vector<StreamingTranscriptReconciler::Word> words_;
    std::unordered_map<std::string, WordId> vocabulary_;
    std::vector<WordId> ids_;
    std::vector<std::vector<std::size_t>> positions_;
    std::vector<std::optional<std::size_t>> firstEndInGap_;
    std::vector<std::optional<std::size_t>> lastEndInGap_;
};

class Anchoring {
public:
    Anchoring(const FinalTranscript& final, const std::vector<std::string>& segments) : final_(final) {
        segmentWords_.reserve(segments.size());
        segmentEndsSentence_.reserve(segments.size());
        for (const auto& segment : segments) {
            segmentWords_.push_back(final.idsOf(segment));
            segmentEndsSentence_.push_back(StreamingTranscriptPolicy::endsAtStrongBoundary(segment));
        }
    }

    // Keyed by first word; anchors never overlap, so the map is also the transcript order.
    std::map<std::size_t, StreamingTranscriptReconciler::Anchor> run() {
        std::size_t cursor = 0;
        std::vector<std::size_t> deferred;
        for (std::size_t i = 0; i < segmentWords_.size(); ++i) {
            const auto& words = segmentWords_[i];
            if (words.empty()) continue;
            if (final_.matchesAt(words, cursor) && tryAnchor(i, cursor)) {
                cursor += words.size();
                continue;
            }
            if (words.size() >= StreamingTranscriptReconciler::minimumWordsForUniqueAnchor) {
                const auto found = final_.matches(words, cursor, 2);
                if (found.size() == 1 && tryAnchor(i, found.front())) {
                    cursor = found.front() + words.size();
                    continue;
                }
            }
            deferred.push_back(i);
        }
        for (const std::size_t i : deferred) {
            const auto& words = segmentWords_[i];
            if (words.size() < StreamingTranscriptReconciler::minimumWordsForUniqueAnchor) continue;
            const auto found = final_.matches(words, 0, 2);
            if (found.size() == 1) tryAnchor(i, found.front());
        }
        return std::move(anchors_);
    }

    std::size_t wordCount(std::size_t segment) const { return segmentWords_[segment].size(); }
    bool endsSentence(std::size_t segment) const { return segmentEndsSentence_[segment]; }

private:
    bool tryAnchor(std::size_t segment, std::size_t start) {
        const std::size_t end = start + segmentWords_[segment].size();
        if (overlaps(start, end) || !boundariesAgree(segment, start, end)) return false;
        anchors_.emplace(start, StreamingTranscriptReconciler::Anchor{segment, start, end});
        return true;
    }

    bool overlaps(std::size_t start, std::size_t end) const {
        const auto after = anchors_.lower_bound(start);
        if (after != anchors_.end() && after->second.firstWord < end) return true;
        if (after == anchors_.begin()) return false;
        return std::prev(after)->second.endWord > start;
    }

    // A segment is reused only where it stands as a whole sentence: a sentence ends just
    // before it, and it ends a sentence exactly when the segment itself does.
    bool boundariesAgree(std::size_t segment, std::size_t start, std::size_t end) const {
        if (start > 0 && !final_.endsSentence(start - 1)) return false;
        return final_.endsSentence(end - 1) == segmentEndsSentence_[segment];
    }

    const FinalTranscript& final_;
    std::vector<std::vector<WordId>> segmentWords_;
    std::vector<bool> segmentEndsSentence_;
    std::map<std::size_t, StreamingTranscriptReconciler::Anchor> anchors_;
};

// Words [a, b) not covered by an anchor. The range is cut where sentences meet, not at its
// first and last word: what follows the previous anchor's sentence end (an opening quotation
// mark or bracket of the next sentence) belongs to the range, and what follows the range's
// last sentence end belongs to the next anchor, so every character is covered once.
void addUnprocessedRange(const FinalTranscript& final, std::size_t a, std::size_t b, Plan& plan) {
    if (a >= b) return;
    const std::string_view text = final.text();
    const auto& words = final.words();
    std::size_t start = 0;
    if (a > 0) start = final.firstEndAfterWord(a - 1).value_or(words[a].range.begin);
    std::size_t end = text.size();
    if (b < words.size()) end = final.lastEndAfterWord(b - 1).value_or(words[b].range.begin);
    const std::string_view source = Unicode::trimmed(text.substr(start, end - start));
    if (source.empty()) return;
    plan.pieces.emplace_back(Plan::UnprocessedRange{
        std::string(source),
        StreamingTranscriptPolicy::contextSlice(text.substr(0, start), true),
        StreamingTranscriptPolicy::contextSlice(text.substr(end), false),
        b - a,
    });
    plan.reprocessedWordCount += b - a;
    ++plan.reprocessedRangeCount;
}

}  // namespace

std::vector<StreamingTranscriptReconciler::Word> StreamingTranscriptReconciler::words(std::string_view text) {
    return WordRuns::in(text);
}

std::optional<StreamingTranscriptReconciler::AnchoredPlan> StreamingTranscriptReconciler::anchoredPlan(
    std::string_view finalTranscript, const std::vector<std::string>& processedSegments) {
    if (processedSegments.empty()) return std::nullopt;
    const FinalTranscript final(finalTranscript);
    if (final.wordCount() == 0) return std::nullopt;

    Anchoring anchoring(final, processedSegments);
    const auto anchors = anchoring.run();
    if (anchors.empty()) return std::nullopt;

    AnchoredPlan plan;
    std::size_t position = 0;
    for (const auto& [first, anchor] : anchors) {
        addUnprocessedRange(final, position, anchor.firstWord, plan);
        plan.pieces.emplace_back(AnchoredPlan::ReusedSegment{anchor.segmentIndex, anchoring.wordCount(anchor.segmentIndex)});
        ++plan.reusedSegmentCount;
        plan.reusedWordCount += anchor.endWord - anchor.firstWord;
        position = anchor.endWord;
    }
    addUnprocessedRange(final, position, final.wordCount(), plan);
    return plan;
}

}  // namespace murmurline
