#pragma once

#include "Concurrency/Executor.h"
#include "Concurrency/Subscription.h"
#include "Onboarding/OnboardingViewModel.h"
#include "System/SystemPermissions.h"

#include <QPixmap>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <vector>

class QVariantAnimation;

namespace murmurline {

class OnboardingPage;
class OnboardingStepIndicator;

// The setup window's whole content, 660 by 540: the step marks above the page of the model's
// current step. It shows only what the model holds, redrawn on the main loop after each
// change the model announces; a new step slides its page in from the side it comes from.
class OnboardingView final : public QWidget {
public:
    static constexpr int width = 660;
    static constexpr int height = 540;
    static constexpr int headerHeight = 44;
    static constexpr int indicatorTop = 17;
    static constexpr int transitionMilliseconds = 300;
    static constexpr double removedScale = 0.985;

    // `mainLoop` is the executor the model lives on; `permissions` answers the microphone's
    // current status for the microphone page's button.
    OnboardingView(std::shared_ptr<OnboardingViewModel> model, SystemPermissions& permissions, Executor& mainLoop,
                   QWidget* parent = nullptr);
    ~OnboardingView() override;

    OnboardingPage& page() { return *page_; }
    OnboardingStepIndicator& stepIndicator() { return *indicator_; }
    // Where the page area shows the page: its rectangle, the page's horizontal offset while
    // it slides in, and whether a removed page is still fading out.
    QRect pageArea() const;
    int pageOffset() const;
    bool isTransitioning() const;
    // Ends a running transition at once, as pictures and tests want.
    void finishTransition();

protected:
    void paintEvent(QPaintEvent*) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void scheduleRefresh();
    void refresh();
    OnboardingPage* makePage(OnboardingViewModel::Step step);
    void replacePage(OnboardingViewModel::Step step);

    std::shared_ptr<OnboardingViewModel> model_;
    SystemPermissions& permissions_;
    Executor& mainLoop_;
    std::vector<Subscription> subscriptions_;
    // Liveness of this view for refreshes already posted to the loop.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    bool refreshPending_ = false;

    OnboardingStepIndicator* indicator_;
    QWidget* pageArea_;
    OnboardingPage* page_ = nullptr;
    class RemovedPage;
    RemovedPage* removed_ = nullptr;
    QVariantAnimation* transition_;
    int entryEdge_ = 1;
};

}  // namespace murmurline
