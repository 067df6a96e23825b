#pragma once

#include "Audio/AudioInputDevice.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murmurline {

// The status item's menu as plain rows, rebuilt from scratch whenever it is shown or what it
// shows changes; the tray adapter maps each row to one action. Nothing here is cached.
struct StatusMenu {
    enum class Action { none, selectMicrophone, startRecording, checkForUpdates, runSetupAgain, quit };
    enum class Kind { item, separator, submenu };

    struct Row {
        Kind kind = Kind::item;
        std::string title;
        Action action = Action::none;
        bool enabled = true;
        bool checked = false;
        // Microphone rows: 0 for the system default, 1 for a device.
        int tag = 0;
        // A device row's UID.
        std::optional<std::string> deviceId;
        std::vector<Row> submenu;

        bool operator==(const Row&) const = default;
    };

    // What the menu reads at the moment it is built.
    struct Inputs {
        std::string versionDescription;
        std::string updateMenuTitle;
        bool updateItemEnabled = true;
        std::vector<AudioInputDevice> devices;
        std::optional<AudioInputDevice> defaultDevice;
        std::optional<std::string> storedDeviceId;
        std::optional<std::string> storedDeviceName;
    };

    static constexpr std::string_view applicationName = "Vocalith";
    static constexpr std::string_view microphoneTitle = "Microphone";
    static constexpr std::string_view systemDefaultTitle = "System Default";
    static constexpr std::string_view systemDefaultPrefix = "System Default — ";
    static constexpr std::string_view disconnectedSuffix = " — Disconnected";
    static constexpr std::string_view unnamedSelectedMicrophone = "Selected microphone";
    static constexpr std::string_view startRecordingTitle = "Start Recording";
    static constexpr std::string_view runSetupAgainTitle = "Run Setup Again…";
    static constexpr std::string_view quitTitle = "Quit Vocalith";

    static std::vector<Row> rows(const Inputs& inputs);
    static Row microphoneMenu(const Inputs& inputs);

    // The preference change of choosing a microphone row: the UID and title to store, or
    // none for both keys removed.
    struct MicrophoneChoice {
        std::optional<std::string> deviceId;
        std::optional<std::string> deviceName;
        bool operator==(const MicrophoneChoice&) const = default;
    };
    static MicrophoneChoice choiceFor(const Row& chosen);
};

}  // namespace murmurline
