// The text layer on any bytes: dictated text, model output and pasted text all pass through it.
#include "FuzzInput.h"
#include "Text/GraphemeCursor.h"
#include "Text/Graphemes.h"
#include "Text/Unicode.h"
#include "Text/WordRuns.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace murmurline;
    const auto input = fuzz::text(data, size);
    const auto text = Unicode::sanitized(input);
    if (!Unicode::isValidUtf8(text)) std::abort();
    (void)Unicode::lowercased(text);
    const auto boundaries = Graphemes::boundariesOf(text);
    for (const auto boundary : boundaries)
        if (boundary > text.size()) std::abort();
    (void)Graphemes::count(text);
    for (const auto& run : WordRuns::in(text)) (void)run;
    GraphemeCursor cursor(text);
    for (std::size_t offset = 0, steps = 0; offset < text.size() && steps < 4096; ++steps) {
        const auto next = cursor.next(offset);
        if (next <= offset || next > text.size()) std::abort();
        offset = next;
    }
    return 0;
}
