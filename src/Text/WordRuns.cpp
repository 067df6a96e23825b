#include "Text/WordRuns.h"

#include "Text/Graphemes.h"
#include "Text/Unicode.h"

namespace murmurline {

std::vector<WordRuns::Run> WordRuns::in(std::string_view text) {
    std::vector<Run> runs;
    const Graphemes characters(text);
    std::size_t index = 0;
    while (index < characters.size()) {
        if (!Graphemes::isLetterOrNumber(characters[index])) {
            ++index;
            continue;
        }
        const std::size_t first = index;
        while (index < characters.size() && Graphemes::isLetterOrNumber(characters[index])) ++index;
        const TextRange range{characters.offset(first), characters.offset(index)};
        runs.push_back({Unicode::lowercased(range.of(text)), range});
    }
    return runs;
}

std::size_t WordRuns::count(std::string_view text) {
    const Graphemes characters(text);
    std::size_t runs = 0;
    bool inRun = false;
    for (std::size_t index = 0; index < characters.size(); ++index) {
        const bool wordCharacter = Graphemes::isLetterOrNumber(characters[index]);
        if (wordCharacter && !inRun) ++runs;
        inRun = wordCharacter;
    }
    return runs;
}

}  // namespace murmurline
