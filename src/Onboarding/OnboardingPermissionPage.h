#pragma once

#include "App/LiveAudioWaveform.h"
#include "Onboarding/OnboardingPage.h"
#include "System/SystemPermissions.h"

class QLabel;
class QVariantAnimation;

namespace murmurline {

// The microphone page's live level test: a status line and the level bars, shown once
// access is granted.
class OnboardingMicrophoneTestPanel final : public QWidget {
public:
    static constexpr const char* header = "Microphone test";
    static constexpr const char* liveStatus = "Live";
    static constexpr const char* waitingStatus = "Waiting for permission";
    static constexpr int appearMilliseconds = 180;

    explicit OnboardingMicrophoneTestPanel(QWidget* parent);
    void set(bool granted, double level);
    bool isGranted() const { return granted_; }
    double level() const { return waveform_.level; }
    QString status() const;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    bool granted_ = false;
    // How visible the bars are, gliding with the grant.
    double appearance_ = 0;
    LiveAudioWaveform waveform_;
    QVariantAnimation* appear_;
};

// A gesture card of the accessibility page: keycaps, then what the gesture does.
class OnboardingGestureCard final : public QWidget {
public:
    OnboardingGestureCard(int keycaps, const QString& title, const QString& detail, QWidget* parent);

protected:
    void paintEvent(QPaintEvent*) override;
};

// The microphone and the input-access pages: one page over the permission's state.
class OnboardingPermissionPage final : public OnboardingPage {
public:
    enum class Kind { microphone, accessibility };

    static constexpr const char* microphoneTitle = "Enable microphone";
    static constexpr const char* microphoneMessage =
        "Your voice is recorded and transcribed entirely on this computer. Audio is never uploaded.";
    static constexpr const char* enableMicrophone = "Enable Microphone";
    static constexpr const char* openMicrophoneSettings = "Open Microphone Settings";
    static constexpr const char* microphoneSettingsHelp =
        "The sound settings could not be opened. Open your desktop’s sound settings, switch the "
        "microphone on and unmute it, then come back.";
    static constexpr const char* accessibilityTitle = "Enable Accessibility";
    static constexpr const char* accessibilityMessage =
        "This lets Vocalith detect Fn gestures from any app and paste the finished transcript into "
        "the focused field.";
    static constexpr const char* checkPermission = "Check Permission";
    // Linux asks nothing of the user in a dialog: these say the one step that grants input access.
    static constexpr const char* accessibilityStep =
        "Join the input group (sudo usermod -aG input $USER) and log in again, or add a udev rule "
        "that gives your seat /dev/input and /dev/uinput. Then check once more.";
    static constexpr const char* accessibilityTroubleshooting =
        "Input access is still missing. Join the input group and log in again, or add a udev rule "
        "that gives your seat /dev/input and /dev/uinput, then check once more.";
    static constexpr const char* continueTitle = "Continue";

    OnboardingPermissionPage(Kind kind, std::shared_ptr<OnboardingViewModel> model,
                             SystemPermissions& permissions, QWidget* parent);
    void refresh() override;

    Kind kind() const { return kind_; }
    SymbolBadge& badge() { return *badge_; }
    OnboardingMicrophoneTestPanel* microphonePanel() { return microphonePanel_; }
    // The explanation below the panel, empty while there is none.
    QString note() const;

private:
    Kind kind_;
    SystemPermissions& permissions_;
    SymbolBadge* badge_;
    OnboardingMicrophoneTestPanel* microphonePanel_ = nullptr;
    SetupText* note_;
};

}  // namespace murmurline
