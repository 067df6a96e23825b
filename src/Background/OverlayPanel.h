#pragma once

#include "Platform/OverlayWindowSystem.h"

#include <QWidget>

namespace murmurline {

class DictationPillView;

// The frameless, never-activated top-level window that carries the overlay: clear outside the
// drawn tab, above normal windows on every desktop, and transparent to clicks unless told
// otherwise. It keeps one fixed size for its whole life.
class OverlayPanel : public QWidget {
public:
    OverlayPanel(OverlayWindowSystem& windowSystem, QWidget* parent = nullptr);
    ~OverlayPanel() override;

    // Takes `view` as its content, filling it.
    void setContent(DictationPillView* view);
    DictationPillView* content() const { return content_; }

    // Shows the panel if hidden and brings it to the front, without activating anything.
    void orderFront();
    void orderOut();
    void setIgnoresMouseEvents(bool ignores);
    bool ignoresMouseEvents() const { return ignoresMouse_; }
    // Without a compositing manager a translucent window is black where it is clear: the
    // window is then cut to the tab's outline instead.
    bool shapesToTab() const { return shapesToTab_; }

private:
    void nativeWindowReady();
    void shapeToTab();

    OverlayWindowSystem& windowSystem_;
    DictationPillView* content_ = nullptr;
    bool prepared_ = false;
    bool ignoresMouse_ = true;
    bool shapesToTab_ = false;
};

}  // namespace murmurline
