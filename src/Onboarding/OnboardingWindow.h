#pragma once

#include "Onboarding/OnboardingView.h"

#include <QWidget>

namespace murmurline {

// The first-run setup window: the setup view under the title "Vocalith Setup". It has no
// close button and refuses to close, since quitting it would leave the application without
// any window; the coordinator hides it when the setup completes.
class OnboardingWindow final : public QWidget {
public:
    static constexpr const char* title = "Vocalith Setup";

    OnboardingWindow(std::shared_ptr<OnboardingViewModel> model, SystemPermissions& permissions, Executor& mainLoop,
                     QWidget* parent = nullptr);
    OnboardingView& view() { return *view_; }

protected:
    void closeEvent(QCloseEvent* event) override;
    // Coming back to the window (after granting access in a terminal, say) re-reads the grants.
    void changeEvent(QEvent* event) override;

private:
    std::weak_ptr<OnboardingViewModel> model_;
    OnboardingView* view_;
};

}  // namespace murmurline
