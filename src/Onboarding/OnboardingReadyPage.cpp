#include "Onboarding/OnboardingReadyPage.h"

#include <QVBoxLayout>

namespace murmurline {

OnboardingReadyPage::OnboardingReadyPage(std::shared_ptr<OnboardingViewModel> model, QWidget* parent)
    : OnboardingPage(OnboardingViewModel::Step::ready, std::move(model), new SymbolBadge, parent) {
    static_cast<SymbolBadge&>(icon()).setSymbol(SetupGlyph::checkmark, 28, QFont::Bold, SymbolBadge::Tone::success);
    hero().setTitle(QString::fromUtf8(title));
    hero().setSubtitle(QString::fromUtf8(subtitle));
    dropMiddle();
    actions().set(QString::fromUtf8(startTitle), call(&OnboardingViewModel::next), false, false, true);
}

}  // namespace murmurline
