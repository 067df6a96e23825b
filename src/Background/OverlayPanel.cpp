/*
 * Hosts the pill view in a fixed-size tool window and forwards stacking and click-through requests
 * to the window system by native window id. Native preparation happens once, at the first
 * orderFront(), and also decides whether the window is masked to the tab's outline. From then on,
 * each frame the view reports renews that mask if it is needed.
 */
#include "Background/OverlayPanel.h"

#include "Background/DictationPillView.h"

#include <QPolygonF>
#include <QRegion>

namespace murmurline {

OverlayPanel::OverlayPanel(OverlayWindowSystem& windowSystem, QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus |
                          Qt::NoDropShadowWindowHint),
      windowSystem_(windowSystem) {
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_X11DoNotAcceptFocus);
    setAttribute(Qt::WA_DeleteOnClose, false);
    setFocusPolicy(Qt::NoFocus);
    setFixedSize(DictationPillView::windowSize);
    setWindowTitle(QStringLiteral("Vocalith Overlay"));
}

OverlayPanel::~OverlayPanel() = default;

void OverlayPanel::setContent(DictationPillView* view) {
    content_ = view;
    view->setParent(this);
    view->move(0, 0);
    view->setFocusPolicy(Qt::NoFocus);
    view->onFrame = [this] {
        if (shapesToTab_) shapeToTab();
    };
}

void OverlayPanel::nativeWindowReady() {
    if (prepared_) return;
    prepared_ = true;
    // winId() creates the native window if there is none yet, so the preparation comes before the
    // first show().
    const auto id = static_cast<OverlayWindowSystem::WindowId>(winId());
    windowSystem_.prepareOverlay(id);
    windowSystem_.setPassesMouseThrough(id, ignoresMouse_);
    shapesToTab_ = !windowSystem_.isCompositing();
    if (shapesToTab_) shapeToTab();
}

void OverlayPanel::orderFront() {
    nativeWindowReady();
    if (!isVisible()) show();
    windowSystem_.orderFront(static_cast<OverlayWindowSystem::WindowId>(winId()));
}

void OverlayPanel::orderOut() { hide(); }

void OverlayPanel::setIgnoresMouseEvents(bool ignores) {
    ignoresMouse_ = ignores;
    // Before preparation the wish is only stored; nativeWindowReady() then applies it.
    if (prepared_) windowSystem_.setPassesMouseThrough(static_cast<OverlayWindowSystem::WindowId>(winId()), ignores);
}

void OverlayPanel::shapeToTab() {
    // Preparation can come before setContent(), and then there is no outline to cut to.
    if (!content_) return;
    const QPolygon outline = content_->tabPath().toFillPolygon().toPolygon();
    // An empty mask would mean no mask at all, the whole black window: keep a sliver instead.
    setMask(outline.isEmpty() ? QRegion(width() - 1, height() / 2, 1, 1) : QRegion(outline));
}

}  // namespace murmurline
