/*
 * Holds the closing page's texts and the permissions object that supplies the key label for its
 * subtitle.
 */
#pragma once

#include "Onboarding/OnboardingPage.h"
#include "System/SystemPermissions.h"

namespace murmurline {

// The last page: setup is done, and how to dictate.
class OnboardingReadyPage final : public OnboardingPage {
public:
    static constexpr const char* title = "You’re ready";
    // %1: the dictation key.
    static constexpr const char* subtitle = "Hold %1 for push-to-talk, or double-tap it for continuous recording.";
    static constexpr const char* anyKey = "the dictation key";
    static constexpr const char* clipboardOnlySubtitle =
        "Start recording from the tray menu; each transcript is left on the clipboard for you to paste.";
    static constexpr const char* startTitle = "Start Using Vocalith";

    OnboardingReadyPage(std::shared_ptr<OnboardingViewModel> model, SystemPermissions& permissions, QWidget* parent);
    void refresh() override;

private:
    // A reference, so the permissions object must outlive the page: each refresh() with input
    // access asks it for the key label again.
    SystemPermissions& permissions_;
};

}  // namespace murmurline
