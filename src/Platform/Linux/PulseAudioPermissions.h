#pragma once

#include <memory>

#include "Platform/Permissions.h"

namespace murmurline {

class PulseAudioConnection;

// Microphone access on Linux has no per-application grant: the application may record when
// the audio server accepts its connection, and is restricted when the server refuses it.
class PulseAudioPermissions final : public Permissions {
public:
    explicit PulseAudioPermissions(std::shared_ptr<PulseAudioConnection> connection);

    AuthorizationStatus microphoneAuthorizationStatus() override;
    void requestMicrophoneAccess(std::function<void(bool granted)> completion) override;

private:
    std::shared_ptr<PulseAudioConnection> connection_;
};

}  // namespace murmurline
