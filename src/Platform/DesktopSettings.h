#pragma once

namespace murmurline {

// The desktop's own settings, where the user grants what the setup flow needs.
class DesktopSettings {
public:
    enum class Place { microphonePrivacy, inputPrivacy };

    virtual ~DesktopSettings() = default;

    // Opens the desktop's settings at `place`. False when this desktop has no such place
    // that can be opened; the caller then explains the step itself.
    virtual bool open(Place place) = 0;
};

}  // namespace murmurline
