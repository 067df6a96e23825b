#pragma once

#include <string_view>

namespace murmurline {

// The general pasteboard: where a transcript is handed to other applications. Used on the
// main thread.
class Pasteboard {
public:
    virtual ~Pasteboard() = default;

    // Replaces everything on the pasteboard with `text`; the previous contents are gone.
    // False when the pasteboard refused it (read back, not assumed).
    virtual bool replaceContents(std::string_view text) = 0;

    // Puts `text` on the primary selection as well, which the classic X terminals paste. False
    // where there is none, as on a pasteboard that has only the one, or it refused the text.
    virtual bool replacePrimarySelection(std::string_view) { return false; }
};

}  // namespace murmurline
