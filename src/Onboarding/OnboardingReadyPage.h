#pragma once

#include "Onboarding/OnboardingPage.h"

namespace murmurline {

// The last page: setup is done, and how to dictate.
class OnboardingReadyPage final : public OnboardingPage {
public:
    static constexpr const char* title = "You’re ready";
    static constexpr const char* subtitle =
        "Hold Fn (or Right Ctrl) for push-to-talk, or double-tap for continuous recording.";
    static constexpr const char* startTitle = "Start Using Vocalith";

    OnboardingReadyPage(std::shared_ptr<OnboardingViewModel> model, QWidget* parent);
    void refresh() override {}
};

}  // namespace murmurline
