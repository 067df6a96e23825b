#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace murmurline {

// Steps over the user-perceived characters of a UTF-8 text from any character boundary,
// forwards or backwards, without segmenting the whole text first: the cost of a step is
// the size of the characters it passes. The text must outlive the cursor.
class GraphemeCursor {
public:
    explicit GraphemeCursor(std::string_view text);
    ~GraphemeCursor();
    GraphemeCursor(const GraphemeCursor&) = delete;
    GraphemeCursor& operator=(const GraphemeCursor&) = delete;

    // The boundary after the character that starts at `offset`; the text's length at the end.
    std::size_t next(std::size_t offset);
    // The boundary before `offset`; 0 at the start.
    std::size_t previous(std::size_t offset);
    // Moves `count` characters forwards or backwards, stopping at either end.
    std::size_t advance(std::size_t offset, std::size_t count);
    std::size_t retreat(std::size_t offset, std::size_t count);

private:
    struct State;
    State& icu();

    std::string_view text_;
    std::unique_ptr<State> state_;
};

}  // namespace murmurline
