#pragma once

#include "Onboarding/OnboardingView.h"

#include <QWidget>

#include <functional>

namespace murmurline {

// The first-run setup window: the setup view under the title "Vocalith Setup". Setup cannot
// be put aside (there is no tray icon to come back by while it runs), so the window asks for
// no minimize button, and its close button is the user's way to leave: it calls the close
// handler, which quits the application. The coordinator hides it when the setup completes.
class OnboardingWindow final : public QWidget {
public:
    static constexpr const char* title = "Vocalith Setup";

    OnboardingWindow(std::shared_ptr<OnboardingViewModel> model, SystemPermissions& permissions, Executor& mainLoop,
                     QWidget* parent = nullptr);
    OnboardingView& view() { return *view_; }
    // What the close button does; nothing without a handler.
    void setCloseHandler(std::function<void()> handler);

protected:
    void closeEvent(QCloseEvent* event) override;
    // Coming back to the window (after granting access in a terminal, say) re-reads the grants.
    void changeEvent(QEvent* event) override;

private:
    std::weak_ptr<OnboardingViewModel> model_;
    OnboardingView* view_;
    std::function<void()> closeHandler_;
};

}  // namespace murmurline
