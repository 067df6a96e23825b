#pragma once

#include "Platform/DefaultsStore.h"

#include <optional>
#include <string>
#include <string_view>

namespace murmurline {

// The application's preferences over the user-defaults store. Nothing is registered: an
// absent flag reads false and an absent text reads as none. Created once by the coordinator
// and shared with the controllers and window models, all on the main thread.
class AppPreferences final {
public:
    static constexpr std::string_view completedOnboardingKey = "completedOnboarding";
    static constexpr std::string_view disabledSystemFnShortcutKey = "disabledSystemFnShortcut";
    static constexpr std::string_view selectedInputDeviceUIDKey = "selectedInputDeviceUID";
    static constexpr std::string_view selectedInputDeviceNameKey = "selectedInputDeviceName";
    static constexpr std::string_view postProcessingEnabledKey = "postProcessingEnabled";

    explicit AppPreferences(DefaultsStore& defaults) : defaults_(defaults) {}

    bool completedOnboarding() const { return flag(completedOnboardingKey); }
    void setCompletedOnboarding(bool value) { setFlag(completedOnboardingKey, value); }

    bool disabledSystemFnShortcut() const { return flag(disabledSystemFnShortcutKey); }
    void setDisabledSystemFnShortcut(bool value) { setFlag(disabledSystemFnShortcutKey, value); }

    // None means the system default input.
    std::optional<std::string> selectedInputDeviceUID() const { return text(selectedInputDeviceUIDKey); }
    void setSelectedInputDeviceUID(std::optional<std::string> value) {
        setText(selectedInputDeviceUIDKey, std::move(value));
    }

    std::optional<std::string> selectedInputDeviceName() const {
        return text(selectedInputDeviceNameKey);
    }
    void setSelectedInputDeviceName(std::optional<std::string> value) {
        setText(selectedInputDeviceNameKey, std::move(value));
    }

    bool postProcessingEnabled() const { return flag(postProcessingEnabledKey); }
    void setPostProcessingEnabled(bool value) { setFlag(postProcessingEnabledKey, value); }

private:
    bool flag(std::string_view key) const;
    void setFlag(std::string_view key, bool value);
    std::optional<std::string> text(std::string_view key) const;
    void setText(std::string_view key, std::optional<std::string> value);

    DefaultsStore& defaults_;
};

}  // namespace murmurline
