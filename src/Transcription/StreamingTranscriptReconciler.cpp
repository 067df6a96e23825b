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

    struct SegmentShape {
        std::vector<WordId> ids;
        std::string leading;   // the segment's text before its first word
        std::string trailing;  // and after its last word
    };

    SegmentShape shapeOf(std::string_view segment) const {
        SegmentShape shape;
        const auto words = StreamingTranscriptReconciler::words(segment);
        for (const auto& word : words) {
            const auto found = vocabulary_.find(word.normalized);
            shape.ids.push_back(found == vocabulary_.end() ? absentWord : found->second);
        }
        if (!words.empty()) {
            shape.leading = std::string(segment.substr(0, words.front().range.begin));
            shape.trailing = std::string(segment.substr(words.back().range.end));
        }
        return shape;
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
        shapes_.reserve(segments.size());
        segmentEndsSentence_.reserve(segments.size());
        for (const auto& segment : segments) {
            shapes_.push_back(final.shapeOf(segment));
            segmentEndsSentence_.push_back(StreamingTranscriptPolicy::endsAtStrongBoundary(segment));
        }
    }

    // Keyed by first word; anchors never overlap, so the map is also the transcript order.
    std::map<std::size_t, StreamingTranscriptReconciler::Anchor> run() {
        std::size_t cursor = 0;
        std::vector<std::size_t> deferred;
        for (std::size_t i = 0; i < shapes_.size(); ++i) {
            const auto& words = shapes_[i].ids;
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
            const auto& words = shapes_[i].ids;
            if (words.size() < StreamingTranscriptReconciler::minimumWordsForUniqueAnchor) continue;
            const auto found = final_.matches(words, 0, 2);
            if (found.size() == 1) tryAnchor(i, found.front());
        }
        return std::move(anchors_);
    }

    std::size_t wordCount(std::size_t segment) const { return shapes_[segment].ids.size(); }
    const FinalTranscript::SegmentShape& shape(std::size_t segment) const { return shapes_[segment]; }

private:
    bool tryAnchor(std::size_t segment, std::size_t start) {
        const std::size_t end = start + shapes_[segment].ids.size();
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
    std::vector<FinalTranscript::SegmentShape> shapes_;
    std::vector<bool> segmentEndsSentence_;
    std::map<std::size_t, StreamingTranscriptReconciler::Anchor> anchors_;
};

bool continuesCharacter(std::string_view text, std::size_t offset) {
    if (offset >= text.size()) return false;
    const char32_t next = Unicode::firstCodePoint(text.substr(offset));
    return Unicode::isMark(next) || next == U'\u200D';
}

// Where an unprocessed range after a reused segment starts: past the punctuation the segment
// itself ends with when the transcript has it there; otherwise past the first sentence end,
// whose terminator the segment stands in for; otherwise right after the segment's last word.
std::size_t startAfter(const FinalTranscript& final, std::size_t lastWord, const FinalTranscript::SegmentShape& segment) {
    const std::string_view text = final.text();
    const std::size_t wordEnd = final.words()[lastWord].range.end;
    const std::size_t gapEnd = lastWord + 1 < final.wordCount() ? final.words()[lastWord + 1].range.begin : text.size();
    const std::string_view gap = text.substr(wordEnd, gapEnd - wordEnd);
    if (gap.substr(0, segment.trailing.size()) == segment.trailing &&
        !continuesCharacter(text, wordEnd + segment.trailing.size()))
        return wordEnd + segment.trailing.size();
    return final.firstEndAfterWord(lastWord).value_or(wordEnd);
}

// Where an unprocessed range before a reused segment ends: before the opening punctuation
// the segment itself starts with when the transcript has it there; otherwise at the last
// sentence end before the segment.
std::size_t endBefore(const FinalTranscript& final, std::size_t firstWord, const FinalTranscript::SegmentShape& segment) {
    const std::string_view text = final.text();
    const std::size_t wordStart = final.words()[firstWord].range.begin;
    if (firstWord == 0) {
        // Nothing before it can end a sentence: the segment's own opening marks when the
        // transcript has them, and whatever else stands there is left to travel with it.
        const std::string_view before = text.substr(0, wordStart);
        return before.ends_with(segment.leading) && !continuesCharacter(text, wordStart - segment.leading.size())
                   ? wordStart - segment.leading.size()
                   : wordStart;
    }
    const std::size_t gapStart = final.words()[firstWord - 1].range.end;
    const std::string_view gap = text.substr(gapStart, wordStart - gapStart);
    if (gap.size() >= segment.leading.size() && gap.substr(gap.size() - segment.leading.size()) == segment.leading &&
        !continuesCharacter(text, wordStart - segment.leading.size()) &&
        (segment.leading.empty() || final.lastEndAfterWord(firstWord - 1).value_or(gapStart) <= wordStart - segment.leading.size()))
        return wordStart - segment.leading.size();
    return final.lastEndAfterWord(firstWord - 1).value_or(wordStart);
}

bool isSpaceByte(char byte) { return byte == ' ' || (byte >= '\t' && byte <= '\r'); }

// Whether the segment brings punctuation of its own at that edge of word `word` that the
// transcript does not have there (a comma where the transcript has a semicolon, a straight
// quotation mark where it has a curly one): the segment's marks then stand for the
// transcript's, and attaching those as well would write the edge twice. Where the transcript
// has the segment's own marks, whatever it has besides is its own and travels on.
bool marksStandIn(const FinalTranscript& final, std::size_t word, const FinalTranscript::SegmentShape& segment,
                  bool trailing) {
    const std::string_view text = final.text();
    const std::string& edge = trailing ? segment.trailing : segment.leading;
    if (Unicode::trimmed(edge).empty()) return false;
    return trailing ? !text.substr(final.words()[word].range.end).starts_with(edge)
                    : !text.substr(0, final.words()[word].range.begin).ends_with(edge);
}

// `text` without the punctuation that touches the segment (at its start when the segment is
// before it, at its end otherwise), when the segment's own marks stand in for it. What lies
// beyond the marks (an emoji, anything set apart by white space) still travels with it.
std::string withoutMarksFacingSegment(std::string_view text, bool segmentBefore, bool standIn) {
    if (!standIn) return std::string(text);
    if (segmentBefore) {
        std::size_t offset = 0;
        while (offset < text.size()) {
            std::size_t next = offset;
            if (!Unicode::isPunctuation(Unicode::decode(text, next))) break;
            offset = next;
        }
        return std::string(text.substr(offset));
    }
    std::size_t runStart = 0;
    for (std::size_t offset = 0; offset < text.size();)
        if (!Unicode::isPunctuation(Unicode::decode(text, offset))) runStart = offset;
    return std::string(text.substr(0, runStart));
}

// Words [a, b) not covered by an anchor. The range is cut where the reused segments around it
// end and begin, not at its own first and last word, so that an opening quotation mark or
// bracket of the next sentence is neither lost nor written twice: every character of the
// transcript lands in exactly one piece. Marks written against a reused segment without
// white space (an inverted question mark before it, an emoji right after it) are handed to
// that segment instead, since the assembly puts a space between pieces. Answers what the
// next reused segment takes before its text.
std::string addUnprocessedRange(const FinalTranscript& final, std::size_t a, std::size_t b,
                                const FinalTranscript::SegmentShape* before,
                                const FinalTranscript::SegmentShape* after,
                                std::optional<std::size_t> previousReused, Plan& plan) {
    if (a >= b) return {};
    const std::string_view text = final.text();
    std::size_t start = a > 0 && before != nullptr ? startAfter(final, a - 1, *before) : 0;
    std::size_t end = b < final.wordCount() && after != nullptr ? endBefore(final, b, *after) : text.size();
    std::string nextLeading;
    if (previousReused && a > 0 && before != nullptr) {
        std::size_t clinging = start;
        const std::size_t firstWord = final.words()[a].range.begin;
        while (clinging < firstWord && !isSpaceByte(text[clinging])) ++clinging;
        if (clinging > start && clinging < firstWord) {
            std::get<Plan::ReusedSegment>(plan.pieces[*previousReused]).trailingText += withoutMarksFacingSegment(
                text.substr(start, clinging - start), true, marksStandIn(final, a - 1, *before, true));
            start = clinging;
        }
    }
    if (b < final.wordCount() && after != nullptr) {
        std::size_t clinging = end;
        const std::size_t lastWordEnd = final.words()[b - 1].range.end;
        while (clinging > lastWordEnd && !isSpaceByte(text[clinging - 1])) --clinging;
        if (clinging < end && clinging > lastWordEnd) {
            nextLeading = withoutMarksFacingSegment(text.substr(clinging, end - clinging), false,
                                                    marksStandIn(final, b, *after, false));
            end = clinging;
        }
    }
    const std::string_view source = Unicode::trimmed(text.substr(start, end - start));
    if (source.empty()) return nextLeading;
    plan.pieces.emplace_back(Plan::UnprocessedRange{
        std::string(source),
        StreamingTranscriptPolicy::contextSlice(text.substr(0, start), true),
        StreamingTranscriptPolicy::contextSlice(text.substr(end), false),
        b - a,
    });
    plan.reprocessedWordCount += b - a;
    ++plan.reprocessedRangeCount;
    return nextLeading;
}

// Text between two pieces (or before the first, or after the last) that has no word, so no
// piece holds it: it joins the piece it clings to. Marks written against the next piece (an
// opening quotation mark, an inverted question mark) go before it; anything set apart by
// white space, or at the very end, goes after the previous one. The assembly puts one space
// between pieces, so the side facing the other piece loses its white space.
void attachWordlessText(std::string_view gap, std::optional<std::size_t> previous, bool previousMarksStandIn,
                        Plan::ReusedSegment* next, bool nextMarksStandIn, Plan& plan) {
    const std::string_view content = Unicode::trimmed(gap);
    if (content.empty()) return;
    const std::size_t contentStart = static_cast<std::size_t>(content.data() - gap.data());
    const bool clingsToNext = contentStart + content.size() == gap.size();
    if (next != nullptr && (clingsToNext || !previous)) {
        next->leadingText = withoutMarksFacingSegment(gap.substr(contentStart), false, nextMarksStandIn);
    } else if (previous) {
        std::get<Plan::ReusedSegment>(plan.pieces[*previous]).trailingText =
            withoutMarksFacingSegment(gap.substr(0, contentStart + content.size()), true, previousMarksStandIn);
    }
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
    const FinalTranscript::SegmentShape* previous = nullptr;
    // Where the text the previous reused segment stands for ends, and that piece's place.
    std::size_t previousEnd = 0;
    std::optional<std::size_t> previousReused;
    for (const auto& [first, anchor] : anchors) {
        const auto& shape = anchoring.shape(anchor.segmentIndex);
        AnchoredPlan::ReusedSegment reused{anchor.segmentIndex, anchoring.wordCount(anchor.segmentIndex), {}, {}};
        if (position < anchor.firstWord) {
            reused.leadingText =
                addUnprocessedRange(final, position, anchor.firstWord, previous, &shape, previousReused, plan);
        } else {
            const std::size_t start = std::max(endBefore(final, anchor.firstWord, shape), previousEnd);
            attachWordlessText(final.text().substr(previousEnd, start - previousEnd), previousReused,
                               previous != nullptr && marksStandIn(final, position - 1, *previous, true), &reused,
                               marksStandIn(final, anchor.firstWord, shape, false), plan);
        }
        previous = &shape;
        previousReused = plan.pieces.size();
        plan.pieces.emplace_back(std::move(reused));
        ++plan.reusedSegmentCount;
        plan.reusedWordCount += anchor.endWord - anchor.firstWord;
        position = anchor.endWord;
        previousEnd = startAfter(final, anchor.endWord - 1, shape);
    }
    if (position < final.wordCount())
        addUnprocessedRange(final, position, final.wordCount(), previous, nullptr, previousReused, plan);
    else
        attachWordlessText(final.text().substr(previousEnd), previousReused,
                           previous != nullptr && marksStandIn(final, position - 1, *previous, true), nullptr, false,
                           plan);
    return plan;
}

}  // namespace murmurline
