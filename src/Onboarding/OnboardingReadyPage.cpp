/*
 * Fills the shared page frame with the closing step's badge, title and start button, then lets
 * refresh() pick the subtitle from the model's input access and the current key label. The
 * constructor calls refresh() itself, so the page has its text before the view first refreshes it.
 */
#include "Onboarding/OnboardingReadyPage.h"

#include <QVBoxLayout>

namespace murmurline {

OnboardingReadyPage::OnboardingReadyPage(std::shared_ptr<OnboardingViewModel> model, SystemPermissions& permissions,
                                         QWidget* parent)
    : OnboardingPage(OnboardingViewModel::Step::ready, std::move(model), new SymbolBadge, parent),
      permissions_(permissions) {
    // The cast relies on icon() being the SymbolBadge handed to the base class above.
    static_cast<SymbolBadge&>(icon()).setSymbol(VocalithGlyph::checkmark, 28, QFont::Bold,
                                                SymbolBadge::Tone::success);
    hero().setTitle(QString::fromUtf8(title));
    dropMiddle();
    actions().set(QString::fromUtf8(startTitle), call(&OnboardingViewModel::next), false, false, true);
    refresh();
}

void OnboardingReadyPage::refresh() {
    // Without input access no key is watched: dictation runs from the menu, onto the clipboard.
    if (!model().accessibilityGranted.value()) {
        hero().setSubtitle(QString::fromUtf8(clipboardOnlySubtitle));
        return;
    }
    const QString key = QString::fromStdString(permissions_.triggerKeyLabel());
    hero().setSubtitle(QString::fromUtf8(subtitle).arg(key.isEmpty() ? QString::fromUtf8(anyKey) : key));
}

}  // namespace murmurline
