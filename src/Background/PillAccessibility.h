#pragma once

namespace murmurline {

// Makes the overlay's tab known to Qt's accessibility: the tab is a group whose children are
// the elements the view names (`DictationPillView::accessibleElements`): the hands-free
// buttons, which a screen reader can press, and the warning glyph, whose value is the
// failure's message. Idempotent; the view installs it when it is made.
void installPillAccessibility();

}  // namespace murmurline
