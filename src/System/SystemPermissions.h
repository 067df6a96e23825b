#pragma once

#include "Concurrency/Task.h"
#include "Platform/DesktopSettings.h"
#include "Platform/InputAccess.h"
#include "Platform/Permissions.h"

#include <optional>
#include <string>
#include <string_view>

namespace murmurline {

// The grants the setup flow asks for: the microphone, and the input access that the trigger
// key and the paste need (the accessibility trust of the original design). Main thread.
class SystemPermissions final {
public:
    // The anchors of the settings places, as the setup flow names them.
    static constexpr std::string_view microphoneAnchor = "Privacy_Microphone";
    static constexpr std::string_view accessibilityAnchor = "Privacy_Accessibility";

    SystemPermissions(Permissions& permissions, InputAccess& input, DesktopSettings& settings);

    Permissions::AuthorizationStatus microphoneStatus() const;
    bool isMicrophoneGranted() const;

    // Whether microphone access is granted, asking the user only while the status is not
    // determined. The answer may come on any thread; the caller resumes on its own executor.
    Task<bool> requestMicrophone();

    bool isAccessibilityTrusted() const;
    void promptForAccessibility();
    // The key dictation listens to, as the keycaps name it; empty when none can be named.
    std::string triggerKeyLabel() const;
    // What to run in a terminal to grant input access here; empty when there is nothing to run.
    std::string inputAccessCommands() const;

    // Opens the settings place of a known anchor. False when the anchor is unknown or the
    // desktop could not open it.
    bool openPrivacySettings(std::string_view anchor);

private:
    Permissions& permissions_;
    InputAccess& input_;
    DesktopSettings& settings_;
};

}  // namespace murmurline
