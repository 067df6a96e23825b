/*
 * Presents the drawn pill to Qt's accessibility as a group with child elements. The factory wraps
 * a view in the group's interface, which registers an interface for each element up front but
 * exposes just those the view currently shows. Children ask the view for geometry and state at
 * each request, and presses go back to the view. Both kinds hold the view through a QPointer,
 * which turns null when the view is destroyed, so a late request gets an empty answer.
 */
#include "Background/PillAccessibility.h"

#include "Background/DictationPillView.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPointer>
#include <QWindow>

#include <algorithm>
#include <array>
#include <memory>

namespace murmurline {
namespace {

using Element = DictationPillView::Element;

// One element drawn inside the view. It has no object of its own, so Qt's cache owns it by
// its id; the view's interface keeps the id and gives it back when it goes.
class PillElementAccessible final : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    PillElementAccessible(DictationPillView* view, Element element) : view_(view), element_(element) {}

    bool isValid() const override { return view_ != nullptr; }
    QObject* object() const override { return nullptr; }
    // The handle is null until the top-level window has a native window.
    QWindow* window() const override { return view_ ? view_->window()->windowHandle() : nullptr; }
    QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(view_.data()); }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }

    QString text(QAccessible::Text kind) const override {
        if (!view_) return {};
        switch (kind) {
            case QAccessible::Name:
                switch (element_) {
                    case Element::acceptButton: return QString::fromUtf8(DictationPillView::acceptLabel);
                    case Element::discardButton: return QString::fromUtf8(DictationPillView::discardLabel);
                    case Element::failureGlyph: return QString::fromUtf8(DictationPillView::failureLabel);
                }
                return {};
            // Only the warning glyph has a value; the buttons are described by their names alone.
            case QAccessible::Value: return element_ == Element::failureGlyph ? view_->failureMessage() : QString();
            default: return {};
        }
    }
    void setText(QAccessible::Text, const QString&) override {}

    QRect rect() const override {
        if (!view_) return {};
        // Rounds outward to whole pixels, so the drawn element is fully covered: an extent from
        // 1.5 to 3.5 becomes 1 to 4, three pixels wide.
        const QRect local = view_->elementRect(element_).toAlignedRect();
        return {view_->mapToGlobal(local.topLeft()), local.size()};
    }
    QAccessible::Role role() const override {
        return element_ == Element::failureGlyph ? QAccessible::Graphic : QAccessible::Button;
    }
    QAccessible::State state() const override {
        QAccessible::State state;
        // An element that is not shown keeps its interface and reports itself invisible, since a
        // client may still hold it from an earlier moment.
        if (!view_ || !isShown()) {
            state.invisible = true;
            return state;
        }
        if (element_ == Element::acceptButton) state.disabled = !view_->isAcceptEnabled();
        return state;
    }

    void* interface_cast(QAccessible::InterfaceType type) override {
        // The cast to the base matters: the result travels as a void pointer, and with two base
        // classes the action part does not share its address with the first base. The glyph offers
        // no actions, so it answers null.
        if (type == QAccessible::ActionInterface && element_ != Element::failureGlyph)
            return static_cast<QAccessibleActionInterface*>(this);
        return nullptr;
    }
    QStringList actionNames() const override {
        // A disabled accept button lists no action, as does an element that is not shown.
        if (!view_ || !isShown() || state().disabled) return {};
        return {pressAction()};
    }
    void doAction(const QString& name) override {
        if (!view_ || name != pressAction()) return;
        if (element_ == Element::acceptButton) view_->pressAccept();
        else view_->pressDiscard();
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

private:
    // Dereferences the view, so callers must test view_ first.
    bool isShown() const {
        const auto shown = view_->accessibleElements();
        return std::find(shown.begin(), shown.end(), element_) != shown.end();
    }

    QPointer<DictationPillView> view_;
    Element element_;
};

// The group's child indices are positions in the view's current list of shown elements, not fixed
// numbers. They hold only until that list changes.
class PillAccessible final : public QAccessibleWidget {
public:
    explicit PillAccessible(DictationPillView* view) : QAccessibleWidget(view, QAccessible::Grouping), view_(view) {
        // All three are registered at once, so an element keeps its id while it comes and goes.
        // The enum value is the slot in ids_ and must stay within 0 to 2.
        for (const Element element : {Element::acceptButton, Element::discardButton, Element::failureGlyph})
            ids_[static_cast<std::size_t>(element)] =
                QAccessible::registerAccessibleInterface(new PillElementAccessible(view, element));
    }
    ~PillAccessible() override {
        for (const QAccessible::Id id : ids_) QAccessible::deleteAccessibleInterface(id);
    }

    int childCount() const override { return view_ ? static_cast<int>(view_->accessibleElements().size()) : 0; }
    QAccessibleInterface* child(int index) const override {
        if (!view_) return nullptr;
        const auto shown = view_->accessibleElements();
        if (index < 0 || index >= static_cast<int>(shown.size())) return nullptr;
        // Translates position to element to slot: when the failure glyph is the only element
        // shown, index 0 yields the glyph, whatever its enum value.
        return QAccessible::accessibleInterface(ids_[static_cast<std::size_t>(shown[static_cast<std::size_t>(index)])]);
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        for (int i = 0; i < childCount(); ++i)
            if (this->child(i) == child) return i;
        return -1;
    }
    QAccessibleInterface* childAt(int x, int y) const override {
        // The point is in screen coordinates, as are the elements' rectangles, so no mapping is
        // needed.
        for (int i = 0; i < childCount(); ++i)
            if (QAccessibleInterface* element = child(i); element->rect().contains(x, y)) return element;
        return nullptr;
    }

private:
    QPointer<DictationPillView> view_;
    std::array<QAccessible::Id, 3> ids_{};
};

QAccessibleInterface* pillFactory(const QString&, QObject* object) {
    // The view has no meta-object of its own, so Qt asks with its base class's name.
    if (auto* view = dynamic_cast<DictationPillView*>(object)) return new PillAccessible(view);
    // Null tells Qt that this factory does not serve the object.
    return nullptr;
}

}  // namespace

void installPillAccessibility() {
    // The initialiser of a function-local static runs once, which makes repeated calls harmless.
    static const bool installed = [] {
        QAccessible::installFactory(&pillFactory);
        return true;
    }();
    (void)installed;
}

}  // namespace murmurline
