#pragma once

#include "Platform/Permissions.h"

namespace murmurline {

class FakePermissions final : public Permissions {
public:
    AuthorizationStatus microphone = AuthorizationStatus::authorized;

    AuthorizationStatus microphoneAuthorizationStatus() override { return microphone; }
    void requestMicrophoneAccess(std::function<void(bool granted)> completion) override {
        completion(microphone == AuthorizationStatus::authorized);
    }
};

}  // namespace murmurline
