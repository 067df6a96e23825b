#pragma once

// A token picker for the benchmarks' speech model: whatever the joint network's logits say,
// the decoder emits the tokens of a given text, each at the encoder frame where its place in
// the text falls in time, and a blank with the longest duration that keeps to that timing in
// between. A model with random weights says nothing that has a sentence end, so a dictation's
// checkpoints would never find a sentence to polish while the user speaks; with it, the
// encoder and every decoder step run through the real model, and the live passes find
// sentences where a real model would.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Inference/Parakeet/ParakeetConfig.h"
#include "Inference/Parakeet/ParakeetDecoder.h"

namespace murmurline::testing {

// A text and the seconds it takes to say it; audio longer than that hears it again from the
// start, as a looped recording does.
struct ForcedTranscript {
    std::string text;
    double seconds = 0;
};

// The ids of `pieces` that spell `text`, the longest piece first at each point, a space (and
// the text's start) read as the word start "▁"; each id with the byte offset, in that spelled
// form, where its piece begins. A byte that no piece spells takes its "<0xNN>" piece if there
// is one, else is left out. Control pieces ("<…>") spell nothing.
struct SpelledToken {
    int id = 0;
    std::size_t offset = 0;
};
struct SpelledText {
    std::vector<SpelledToken> tokens;
    std::size_t length = 0;  // bytes of the spelled form
};
inline SpelledText spellWithPieces(const std::vector<std::string>& pieces, std::string_view text) {
    static const std::string wordStart = "\xE2\x96\x81";
    std::unordered_map<std::string_view, int> ids;
    std::size_t longest = 0;
    for (std::size_t id = 0; id < pieces.size(); ++id) {
        const std::string& piece = pieces[id];
        if (piece.empty() || (piece.size() >= 2 && piece.front() == '<' && piece.back() == '>')) continue;
        ids.emplace(piece, static_cast<int>(id));
        longest = std::max(longest, piece.size());
    }
    std::string spelled;
    const auto first = text.find_first_not_of(' ');
    if (first != std::string_view::npos) text.remove_prefix(first);
    if (!text.empty()) spelled = wordStart;
    for (const char c : text) spelled += c == ' ' ? wordStart : std::string(1, c);

    SpelledText result;
    result.length = spelled.size();
    for (std::size_t at = 0; at < spelled.size();) {
        std::size_t matched = 0;
        for (std::size_t length = std::min(longest, spelled.size() - at); length > 0 && matched == 0; --length) {
            if (const auto found = ids.find(std::string_view(spelled).substr(at, length)); found != ids.end()) {
                result.tokens.push_back({found->second, at});
                matched = length;
            }
        }
        if (matched == 0) {
            char byte[7];
            std::snprintf(byte, sizeof byte, "<0x%02X>", static_cast<unsigned char>(spelled[at]));
            const auto piece = std::find(pieces.begin(), pieces.end(), std::string(byte));
            if (piece != pieces.end()) result.tokens.push_back({static_cast<int>(piece - pieces.begin()), at});
            matched = 1;
        }
        at += matched;
    }
    return result;
}

// The decoder's pickers for `transcript`: the tokens are spelled with the model's vocabulary
// once, at the first recognition, and placed in time by their offset in the spelled text.
inline ParakeetTokenPickerFactory forcedTranscriptPickers(ForcedTranscript transcript) {
    struct Spelling {
        std::once_flag once;
        SpelledText text;
    };
    auto spelling = std::make_shared<Spelling>();
    return [transcript = std::move(transcript), spelling](const ParakeetConfig& config,
                                                          std::int64_t frames) -> ParakeetTokenPicker {
        std::call_once(spelling->once,
                       [&] { spelling->text = spellWithPieces(config.joint.vocabulary, transcript.text); });
        const double frameSeconds = double(config.preprocessor.hopLength()) * config.encoder.subsamplingFactor /
                                    config.preprocessor.sampleRate;
        const SpelledText* spelled = &spelling->text;
        const std::vector<int> durations = config.durations;
        const int blank = config.blankId();
        // The frame of the k-th token of the transcript said over and over; past the audio's
        // end when there is nothing to say.
        const auto frameOf = [spelled, frames, frameSeconds, seconds = transcript.seconds](std::size_t k) {
            const std::size_t count = spelled->tokens.size();
            if (count == 0 || seconds <= 0 || spelled->length == 0) return frames;
            const double time = double(k / count) * seconds +
                                seconds * double(spelled->tokens[k % count].offset) / double(spelled->length);
            return static_cast<std::int64_t>(std::floor(time / frameSeconds));
        };
        // The longest duration that does not pass `gap` frames (the shortest when none fits).
        const auto durationWithin = [durations](std::int64_t gap) {
            int chosen = 0;
            for (int i = 0; i < static_cast<int>(durations.size()); ++i)
                if (durations[i] <= gap && durations[i] >= durations[chosen]) chosen = i;
            return chosen;
        };
        auto next = std::make_shared<std::size_t>(0);
        return [spelled, next, frameOf, durationWithin, blank, frames](
                   std::int64_t frame, std::span<const float>, std::span<const float>) -> ParakeetDecoderChoice {
            const std::int64_t due = frameOf(*next);
            if (due > frame || due >= frames)
                return {blank, durationWithin(std::max<std::int64_t>(1, due - frame))};
            const int token = spelled->tokens[*next % spelled->tokens.size()].id;
            ++*next;
            return {token, durationWithin(std::max<std::int64_t>(0, frameOf(*next) - frame))};
        };
    };
}

}  // namespace murmurline::testing
