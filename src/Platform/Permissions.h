#pragma once

#include <functional>

namespace murmurline {

// The user's grants to this application.
class Permissions {
public:
    enum class AuthorizationStatus { notDetermined, restricted, denied, authorized };

    virtual ~Permissions() = default;

    virtual AuthorizationStatus microphoneAuthorizationStatus() = 0;
    // Asks for microphone access where the system asks the user; `completion` gets whether
    // access is granted, on any thread.
    virtual void requestMicrophoneAccess(std::function<void(bool granted)> completion) = 0;
};

}  // namespace murmurline
