#include "App/Shell/StatusMenu.h"

#include <algorithm>

namespace murmurline {

namespace {

StatusMenu::Row separator() {
    StatusMenu::Row row;
    row.kind = StatusMenu::Kind::separator;
    return row;
}

StatusMenu::Row item(std::string title, StatusMenu::Action action, bool enabled = true) {
    StatusMenu::Row row;
    row.title = std::move(title);
    row.action = action;
    row.enabled = enabled;
    return row;
}

}  // namespace

std::vector<StatusMenu::Row> StatusMenu::rows(const Inputs& inputs) {
    std::vector<Row> rows;
    rows.push_back(item(std::string(applicationName) + " " + inputs.versionDescription, Action::none,
                        false));
    rows.push_back(separator());
    rows.push_back(microphoneMenu(inputs));
    rows.push_back(separator());
    rows.push_back(item(std::string(startRecordingTitle), Action::startRecording));
    rows.push_back(item(inputs.updateMenuTitle, Action::checkForUpdates, inputs.updateItemEnabled));
    rows.push_back(item(std::string(runSetupAgainTitle), Action::runSetupAgain));
    rows.push_back(separator());
    rows.push_back(item(std::string(quitTitle), Action::quit));
    return rows;
}

StatusMenu::Row StatusMenu::microphoneMenu(const Inputs& inputs) {
    Row menu;
    menu.kind = Kind::submenu;
    menu.title = std::string(microphoneTitle);
    const auto& stored = inputs.storedDeviceId;

    Row systemDefault = item(inputs.defaultDevice
                                 ? std::string(systemDefaultPrefix) + inputs.defaultDevice->name
                                 : std::string(systemDefaultTitle),
                             Action::selectMicrophone);
    systemDefault.tag = 0;
    systemDefault.checked = !stored.has_value();
    menu.submenu.push_back(std::move(systemDefault));

    if (!inputs.devices.empty()) {
        menu.submenu.push_back(separator());
        for (const auto& device : inputs.devices) {
            Row row = item(device.name, Action::selectMicrophone);
            row.tag = 1;
            row.deviceId = device.id;
            row.checked = stored && *stored == device.id;
            menu.submenu.push_back(std::move(row));
        }
    }

    const bool storedIsListed =
        stored && std::any_of(inputs.devices.begin(), inputs.devices.end(),
                              [&](const AudioInputDevice& device) { return device.id == *stored; });
    if (stored && !storedIsListed) {
        menu.submenu.push_back(separator());
        Row gone = item(inputs.storedDeviceName.value_or(std::string(unnamedSelectedMicrophone)) +
                            std::string(disconnectedSuffix),
                        Action::none, false);
        gone.checked = true;
        menu.submenu.push_back(std::move(gone));
    }
    return menu;
}

StatusMenu::MicrophoneChoice StatusMenu::choiceFor(const Row& chosen) {
    if (chosen.tag == 1 && chosen.deviceId) return {chosen.deviceId, chosen.title};
    return {};
}

}  // namespace murmurline
