#include "Text/GraphemeCursor.h"

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <climits>

#include "Text/Unicode.h"

namespace murmurline {
namespace {

const icu::BreakIterator* prototype() {
    thread_local const std::unique_ptr<icu::BreakIterator> breaker = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> created(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        return U_SUCCESS(status) ? std::move(created) : nullptr;
    }();
    return breaker.get();
}

}  // namespace

struct GraphemeCursor::State {
    UText* utext = nullptr;
    std::unique_ptr<icu::BreakIterator> breaker;

    ~State() {
        breaker.reset();
        if (utext != nullptr) utext_close(utext);
    }
};

GraphemeCursor::GraphemeCursor(std::string_view text) : text_(text) {}

GraphemeCursor::~GraphemeCursor() = default;

// Steps between ASCII characters need no rules (only CR LF stays together); ICU is set up on
// the first step that touches anything else.
GraphemeCursor::State& GraphemeCursor::icu() {
    if (state_) return *state_;
    state_ = std::make_unique<State>();
    const icu::BreakIterator* source = prototype();
    if (source == nullptr || text_.size() > static_cast<std::size_t>(INT32_MAX)) return *state_;
    UErrorCode status = U_ZERO_ERROR;
    state_->utext = utext_openUTF8(nullptr, text_.data(), static_cast<int64_t>(text_.size()), &status);
    if (U_FAILURE(status)) {
        state_->utext = nullptr;
        return *state_;
    }
    state_->breaker.reset(source->clone());
    if (state_->breaker) state_->breaker->setText(state_->utext, status);
    if (U_FAILURE(status)) state_->breaker.reset();
    return *state_;
}

std::size_t GraphemeCursor::next(std::size_t offset) {
    if (offset >= text_.size()) return text_.size();
    const auto ascii = [&](std::size_t at) { return at >= text_.size() || static_cast<unsigned char>(text_[at]) < 0x80; };
    if (ascii(offset) && ascii(offset + 1)) {
        const bool crlf = text_[offset] == '\r' && offset + 1 < text_.size() && text_[offset + 1] == '\n';
        return offset + (crlf ? 2 : 1);
    }
    State& state = icu();
    if (!state.breaker) {
        Unicode::decode(text_, offset);
        return offset;
    }
    const int32_t position = state.breaker->following(static_cast<int32_t>(offset));
    return position == icu::BreakIterator::DONE ? text_.size() : static_cast<std::size_t>(position);
}

std::size_t GraphemeCursor::previous(std::size_t offset) {
    if (offset == 0) return 0;
    if (offset > text_.size()) offset = text_.size();
    const auto ascii = [&](std::size_t at) { return static_cast<unsigned char>(text_[at]) < 0x80; };
    if (ascii(offset - 1) && (offset == 1 || ascii(offset - 2)) && (offset == text_.size() || ascii(offset))) {
        const bool crlf = offset >= 2 && text_[offset - 1] == '\n' && text_[offset - 2] == '\r';
        return offset - (crlf ? 2 : 1);
    }
    State& state = icu();
    if (!state.breaker) {
        // Without ICU data, step back over one code point's continuation bytes.
        do {
            --offset;
        } while (offset > 0 && (static_cast<unsigned char>(text_[offset]) & 0xC0) == 0x80);
        return offset;
    }
    const int32_t position = state.breaker->preceding(static_cast<int32_t>(offset));
    return position == icu::BreakIterator::DONE ? 0 : static_cast<std::size_t>(position);
}

std::size_t GraphemeCursor::advance(std::size_t offset, std::size_t count) {
    for (std::size_t i = 0; i < count && offset < text_.size(); ++i) offset = next(offset);
    return offset;
}

std::size_t GraphemeCursor::retreat(std::size_t offset, std::size_t count) {
    for (std::size_t i = 0; i < count && offset > 0; ++i) offset = previous(offset);
    return offset;
}

}  // namespace murmurline
