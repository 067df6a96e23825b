#include "System/SystemPermissions.h"

#include "Concurrency/AsyncChannel.h"

#include <memory>

namespace murmurline {

SystemPermissions::SystemPermissions(Permissions& permissions, InputAccess& input,
                                     DesktopSettings& settings)
    : permissions_(permissions), input_(input), settings_(settings) {}

Permissions::AuthorizationStatus SystemPermissions::microphoneStatus() const {
    return permissions_.microphoneAuthorizationStatus();
}

bool SystemPermissions::isMicrophoneGranted() const {
    return microphoneStatus() == Permissions::AuthorizationStatus::authorized;
}

Task<bool> SystemPermissions::requestMicrophone() {
    const auto status = microphoneStatus();
    if (status != Permissions::AuthorizationStatus::notDetermined)
        co_return status == Permissions::AuthorizationStatus::authorized;
    // The channel carries the one answer across threads; the first send wins and the reader
    // resumes on this task's executor.
    auto answer = std::make_shared<AsyncChannel<bool>>();
    permissions_.requestMicrophoneAccess([answer](bool granted) {
        answer->send(granted);
        answer->close();
    });
    const std::optional<bool> granted = co_await answer->receive();
    co_return granted.value_or(false);
}

bool SystemPermissions::isAccessibilityTrusted() const { return input_.isGranted(); }

void SystemPermissions::promptForAccessibility() { input_.requestGrant(); }

std::string SystemPermissions::triggerKeyLabel() const { return input_.triggerKeyLabel(); }

std::string SystemPermissions::inputAccessCommands() const { return input_.grantCommands(); }

bool SystemPermissions::openPrivacySettings(std::string_view anchor) {
    if (anchor == microphoneAnchor) return settings_.open(DesktopSettings::Place::microphonePrivacy);
    if (anchor == accessibilityAnchor) return settings_.open(DesktopSettings::Place::inputPrivacy);
    return false;
}

}  // namespace murmurline
