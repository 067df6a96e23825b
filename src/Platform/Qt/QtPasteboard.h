#pragma once

#include "Platform/Pasteboard.h"

namespace murmurline {

// The desktop's clipboard through Qt: on X11 the CLIPBOARD selection, which this process
// serves to whoever pastes for as long as it runs. GUI thread only.
class QtPasteboard final : public Pasteboard {
public:
    bool replaceContents(std::string_view text) override;
    // The PRIMARY selection, where the platform plugin has one (X11).
    bool replacePrimarySelection(std::string_view text) override;
};

}  // namespace murmurline
