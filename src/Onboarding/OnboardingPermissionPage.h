#pragma once

#include "App/Core/LiveAudioWaveform.h"
#include "Onboarding/OnboardingPage.h"
#include "System/SystemPermissions.h"

#include <functional>
#include <vector>

class QLabel;
class QPlainTextEdit;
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

// A gesture card of the input-access page: keycaps of the dictation key, then what the
// gesture does.
class OnboardingGestureCard final : public QWidget {
public:
    OnboardingGestureCard(int keycaps, const QString& detail, QWidget* parent);
    // "Hold %1" or "Double-tap %1" with the key's name, the same name on the caps.
    void setKey(const QString& title, const QString& keyLabel);
    QString title() const;
    std::vector<FnKeycap*> keycaps() const { return caps_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    std::vector<FnKeycap*> caps_;
    QLabel* title_;
    QString detail_;
};

// What grants input access on this system: the commands to run, a button that copies them,
// and the way on without it.
class OnboardingInputAccessHelp final : public QWidget {
public:
    explicit OnboardingInputAccessHelp(QWidget* parent);
    void set(const QString& intro, const QString& commands, std::function<void()> continueWithout);
    QString intro() const;
    QString commands() const;
    VocalithLink& copyLink() { return *copy_; }
    VocalithLink& continueLink() { return *continue_; }

private:
    SetupText* intro_;
    VocalithLink* copy_;
    QPlainTextEdit* commands_;
    SetupText* clipboardNote_;
    VocalithLink* continue_;
    std::function<void()> continueWithout_;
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
    // Restricted on Linux: the sound server refused the connection.
    static constexpr const char* microphoneServerHelp =
        "Vocalith could not connect to the sound server. Check that PipeWire or PulseAudio is "
        "running in your session (systemctl --user status pipewire-pulse), then try again.";
    static constexpr const char* retryMicrophone = "Try Again";
    static constexpr const char* accessibilityTitle = "Enable input access";
    // %1: the dictation key.
    static constexpr const char* accessibilityMessage =
        "This lets Vocalith watch the %1 key in any app and paste the finished transcript into "
        "the focused field.";
    static constexpr const char* anyKey = "dictation";
    static constexpr const char* checkInputAccess = "Check Input Access";
    static constexpr const char* checkPermission = "Check Permission";
    // Linux has no dialog that grants input access: the page shows the commands that do.
    static constexpr const char* commandsIntro = "Run these commands in a terminal, then check again:";
    static constexpr const char* accessibilityTroubleshooting =
        "Input access is still missing. Run these commands, then check once more:";
    static constexpr const char* copyTitle = "Copy";
    static constexpr const char* copiedTitle = "Copied";
    static constexpr const char* clipboardOnlyNote =
        "Without input access the dictation key does nothing: start recording from the tray menu, "
        "and each transcript is left on the clipboard for you to paste.";
    static constexpr const char* continueWithoutTitle = "Continue with Clipboard Only";
    static constexpr const char* holdTitle = "Hold %1";
    static constexpr const char* doubleTapTitle = "Double-tap %1";
    static constexpr const char* continueTitle = "Continue";

    OnboardingPermissionPage(Kind kind, std::shared_ptr<OnboardingViewModel> model, SystemPermissions& permissions,
                             QWidget* parent);
    void refresh() override;

    Kind kind() const { return kind_; }
    SymbolBadge& badge() { return *badge_; }
    OnboardingMicrophoneTestPanel* microphonePanel() { return microphonePanel_; }
    // The explanation below the panel, empty while there is none.
    QString note() const;
    // The input-access page's parts; null on the microphone page.
    std::vector<OnboardingGestureCard*> gestureCards() const { return cards_; }
    OnboardingInputAccessHelp* inputAccessHelp() { return help_; }

private:
    Kind kind_;
    SystemPermissions& permissions_;
    SymbolBadge* badge_;
    OnboardingMicrophoneTestPanel* microphonePanel_ = nullptr;
    std::vector<OnboardingGestureCard*> cards_;
    OnboardingInputAccessHelp* help_ = nullptr;
    QWidget* noteSlot_;
    SetupText* note_;
};

}  // namespace murmurline
