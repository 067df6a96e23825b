/*
 * Compares the status menu as plain data, before any widget exists. Small builders fill
 * StatusMenu::Inputs, the static functions of StatusMenu turn that into rows, and the tests
 * compare titles, kinds, check marks, enabled states and actions. The last test runs the other
 * way, from a submenu row back to the microphone preference it stands for.
 */
#include "App/Shell/StatusMenu.h"

#include <gtest/gtest.h>

namespace murmurline {
namespace {

AudioInputDevice device(std::string id, std::string name) { return {std::move(id), std::move(name), 0, 0}; }

// The trailing arguments default to nullopt, so a case that leaves them out describes a user
// without a stored choice or a system without a default device.
StatusMenu::Inputs microphones(std::vector<AudioInputDevice> devices,
                               std::optional<AudioInputDevice> defaultDevice = std::nullopt,
                               std::optional<std::string> storedId = std::nullopt,
                               std::optional<std::string> storedName = std::nullopt) {
    StatusMenu::Inputs inputs;
    inputs.devices = std::move(devices);
    inputs.defaultDevice = std::move(defaultDevice);
    inputs.storedDeviceId = std::move(storedId);
    inputs.storedDeviceName = std::move(storedName);
    return inputs;
}

// Holds just the parts of a row that a user sees, so ids and tags play no part in the comparison.
// The defaulted operator== is what lets EXPECT_EQ compare whole vectors of these.
struct Shown {
    std::string title;
    bool checked;
    bool enabled;
    bool operator==(const Shown&) const = default;
};

// Keeps rows of kind item only; a separator in the submenu therefore never appears in an expected
// list.
std::vector<Shown> microphoneItems(const StatusMenu::Inputs& inputs) {
    std::vector<Shown> shown;
    for (const auto& row : StatusMenu::microphoneMenu(inputs).submenu)
        if (row.kind == StatusMenu::Kind::item) shown.push_back({row.title, row.checked, row.enabled});
    return shown;
}

TEST(StatusMenu, TopLevelRowsInOrderWithTheirEnabledStates) {
    StatusMenu::Inputs inputs;
    inputs.versionDescription = "1.2 (34)";
    inputs.updateMenuTitle = "Checking for Updates…";
    inputs.updateItemEnabled = false;
    const auto rows = StatusMenu::rows(inputs);
    // ASSERT rather than EXPECT: the indexing up to rows[8] below would run past the end of a
    // shorter vector.
    ASSERT_EQ(rows.size(), 9u);
    EXPECT_EQ(rows[0].title, "Vocalith 1.2 (34)");
    EXPECT_FALSE(rows[0].enabled);
    EXPECT_EQ(rows[1].kind, StatusMenu::Kind::separator);
    EXPECT_EQ(rows[2].kind, StatusMenu::Kind::submenu);
    EXPECT_EQ(rows[2].title, "Microphone");
    EXPECT_EQ(rows[3].kind, StatusMenu::Kind::separator);
    EXPECT_EQ(rows[4].title, "Start Recording");
    EXPECT_EQ(rows[4].action, StatusMenu::Action::startRecording);
    EXPECT_EQ(rows[5].title, "Checking for Updates…");
    EXPECT_EQ(rows[5].action, StatusMenu::Action::checkForUpdates);
    EXPECT_FALSE(rows[5].enabled);
    EXPECT_EQ(rows[6].title, "Run Setup Again…");
    EXPECT_EQ(rows[7].kind, StatusMenu::Kind::separator);
    EXPECT_EQ(rows[8].title, "Quit Vocalith");
    EXPECT_EQ(rows[8].action, StatusMenu::Action::quit);
    EXPECT_TRUE(rows[8].enabled);
}

TEST(StatusMenu, MicrophoneSubmenuMarksTheStoredChoice) {
    // Equal names with different ids show that the check mark follows the id. With "usb-2" stored,
    // only the second "USB Mic" is checked; matching by name would check both.
    const std::vector<AudioInputDevice> twoOfOneName{device("usb-1", "USB Mic"), device("usb-2", "USB Mic")};
    const struct {
        const char* name;
        StatusMenu::Inputs inputs;
        // Read as title, checked, enabled. A stored id that no device has adds a last row that is
        // checked but disabled, so the lost choice stays visible.
        std::vector<Shown> expected;
    } cases[] = {
        {"nothing stored, no default, no devices", microphones({}), {{"System Default", true, true}}},
        {"nothing stored, default known",
         microphones({device("a", "Built-in")}, device("a", "Built-in")),
         {{"System Default — Built-in", true, true}, {"Built-in", false, true}}},
        {"two devices of one name, the second stored",
         microphones(twoOfOneName, std::nullopt, "usb-2", "USB Mic"),
         {{"System Default", false, true}, {"USB Mic", false, true}, {"USB Mic", true, true}}},
        {"stored device unplugged",
         microphones({device("a", "Built-in")}, std::nullopt, "gone", "Headset"),
         {{"System Default", false, true}, {"Built-in", false, true}, {"Headset — Disconnected", true, false}}},
        {"stored device unplugged without a name, no devices",
         microphones({}, std::nullopt, "gone"),
         {{"System Default", false, true}, {"Selected microphone — Disconnected", true, false}}},
        {"UIDs compare as exact text",
         microphones({device("Mic", "Mic")}, std::nullopt, "mic", "mic"),
         {{"System Default", false, true}, {"Mic", false, true}, {"mic — Disconnected", true, false}}},
    };
    for (const auto& c : cases) EXPECT_EQ(microphoneItems(c.inputs), c.expected) << c.name;
}

TEST(StatusMenu, ChoosingARowGivesThePreferencesToStore) {
    // Only the id is stored here, so the name expected from the last row has to come from the
    // device list. It keeps its single ampersand.
    const auto inputs = microphones({device("usb-1", "USB & Co")}, std::nullopt, "usb-1");
    const auto submenu = StatusMenu::microphoneMenu(inputs).submenu;
    EXPECT_EQ(StatusMenu::choiceFor(submenu.front()), StatusMenu::MicrophoneChoice{});
    EXPECT_EQ(StatusMenu::choiceFor(submenu.back()),
              (StatusMenu::MicrophoneChoice{std::string("usb-1"), std::string("USB & Co")}));
    // A row built by hand with the select action but no device id gives the same empty choice as
    // System Default, and its title is not stored as a name.
    StatusMenu::Row withoutId;
    withoutId.title = "Odd";
    withoutId.action = StatusMenu::Action::selectMicrophone;
    withoutId.tag = 1;
    EXPECT_EQ(StatusMenu::choiceFor(withoutId), StatusMenu::MicrophoneChoice{});
}

}  // namespace
}  // namespace murmurline
