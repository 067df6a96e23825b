#include "Platform/Linux/PulseAudioPermissions.h"

#include "Platform/Linux/PulseAudioConnection.h"

namespace murmurline {

PulseAudioPermissions::PulseAudioPermissions(std::shared_ptr<PulseAudioConnection> connection)
    : connection_(std::move(connection)) {}

Permissions::AuthorizationStatus PulseAudioPermissions::microphoneAuthorizationStatus() {
    return connection_->ensureConnected() ? AuthorizationStatus::authorized
                                          : AuthorizationStatus::restricted;
}

void PulseAudioPermissions::requestMicrophoneAccess(std::function<void(bool granted)> completion) {
    // There is nobody to ask: the answer is the server's.
    const bool granted = microphoneAuthorizationStatus() == AuthorizationStatus::authorized;
    if (completion) completion(granted);
}

}  // namespace murmurline
