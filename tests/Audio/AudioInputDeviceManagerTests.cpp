/*
 * Feeds a fake system device list to AudioInputDeviceManager and checks the path from listing to
 * selection. Devices are filtered and sorted by name, then a preferred id or the system default
 * picks the one to record from, and configure applies that pick to an input. The fakes keep the
 * system's list and default in plain fields and note which devices the input was told to use.
 */
#include "Audio/AudioInputDeviceManager.h"

#include <gtest/gtest.h>

#include "Models/MurmurlineError.h"
#include "Support/FakeAudioDeviceList.h"
#include "Support/FakeInputLevelTap.h"

namespace murmurline {
namespace {

using Device = AudioDeviceList::Device;

std::vector<std::string> names(const std::vector<AudioInputDevice>& devices) {
    std::vector<std::string> result;
    for (const auto& device : devices) result.push_back(device.name);
    return result;
}

TEST(AudioInputDeviceManager, ListsDescribableInputsInFinderOrder) {
    // Ten entries go in and six come out. Device 2 has no input, device 4 has unknown streams,
    // device 5 lacks an identifier and device 6 lacks a name. Device 9 lacks only its transport
    // type and is kept with 0 in that place.
    FakeAudioDeviceList system;
    system.list = {
        FakeAudioDeviceList::input(1, "mic-10", "Mic 10"),
        {2, false, "speakers", "Speakers", AudioDeviceList::transportTypeBuiltIn},
        FakeAudioDeviceList::input(3, "mic-2", "Mic 2"),
        {4, std::nullopt, "unknown-streams", "Unknown Streams", 0},
        {5, true, std::nullopt, "No Identifier", 0},
        {6, true, "no-name", std::nullopt, 0},
        FakeAudioDeviceList::input(7, "studio-b", "studio"),
        FakeAudioDeviceList::input(8, "studio-a", "Studio"),
        {9, true, "no-transport", "Alpha", std::nullopt},
        FakeAudioDeviceList::input(10, "mic-02", "Mic 02"),
    };
    const auto devices = AudioInputDeviceManager::availableDevices(system);
    EXPECT_EQ(names(devices),
              (std::vector<std::string>{"Alpha", "Mic 2", "Mic 02", "Mic 10", "studio", "Studio"}));
    EXPECT_EQ(devices[0], (AudioInputDevice{"no-transport", "Alpha", 9, 0}));
    // Ids "studio-b" and "studio-a" are listed in that order on purpose: a sort that broke ties by
    // id would swap them. Only a stable order for names that differ in case alone passes.
    EXPECT_EQ(devices[4].id, "studio-b") << "equal names keep the system's order";
}

// Runs of digits compare as numbers, so "Mic 2" precedes "Mic 10" and "USB 3 Mic" precedes "USB
// 12". Case is ignored, and an accent only breaks a tie: "Elan" precedes "Élan", yet "élan" still
// precedes "Emu". "same" must not precede "SAME", because a sort needs a strict order in which
// equal names precede neither way.
TEST(AudioInputDeviceManager, NameOrder) {
    const struct {
        const char* a;
        const char* b;
        bool precedes;
    } cases[] = {
        {"Mic 2", "Mic 10", true}, {"Mic 10", "Mic 2", false}, {"apple", "Banana", true},
        {"Banana", "apple", false}, {"Mic", "Mic 1", true},    {"USB 3 Mic", "USB 12", true},
        {"a1b2", "a1b10", true},    {"same", "SAME", false},   {"", "a", true},
        {"Élan", "Zoom", true},     {"Zoom", "Élan", false},   {"Elan", "Élan", true},
        {"élan", "Emu", true},      {"Ölmic", "Pad", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AudioInputDeviceManager::precedes(c.a, c.b), c.precedes) << c.a << " / " << c.b;
}

TEST(AudioInputDeviceManager, DefaultAndRecordingDevice) {
    FakeAudioDeviceList system;
    EXPECT_TRUE(AudioInputDeviceManager::availableDevices(system).empty());
    EXPECT_FALSE(AudioInputDeviceManager::defaultInputDevice(system));

    system.list = {FakeAudioDeviceList::input(1, "built-in", "Built-in"),
                   FakeAudioDeviceList::input(2, "usb", "USB"),
                   {3, false, "output", "Output", 0}};
    // A preferred id that is present wins, even with no default. Otherwise the default is used,
    // but only if it is a listed input: 3 is an output and 0 matches no entry, so with "gone"
    // preferred both give no device.
    const struct {
        std::optional<std::uint32_t> defaultID;
        std::optional<std::string> preferred;
        std::optional<std::string> expected;
    } cases[] = {
        {1, "usb", "usb"},      {1, "gone", "built-in"}, {1, std::nullopt, "built-in"},
        {0, "gone", std::nullopt}, {3, "gone", std::nullopt}, {std::nullopt, "usb", "usb"},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        system.defaultID = c.defaultID;
        const auto device = AudioInputDeviceManager::recordingDevice(system, c.preferred);
        // The 99 appears only in the failure message, in place of an absent default.
        EXPECT_EQ(device ? std::optional(device->id) : std::nullopt, c.expected)
            << c.preferred.value_or("(none)") << " with default " << c.defaultID.value_or(99);
    }
}

TEST(AudioInputDeviceManager, ConfigurePointsTheInputAtTheDevice) {
    constexpr auto bluetooth = AudioDeviceList::transportTypeBluetooth;
    constexpr auto bluetoothLE = AudioDeviceList::transportTypeBluetoothLE;
    FakeAudioDeviceList system;
    system.list = {FakeAudioDeviceList::input(1, "built-in", "Built-in"),
                   FakeAudioDeviceList::input(2, "headset", "Headset", bluetooth),
                   FakeAudioDeviceList::input(3, "buds", "Buds", bluetoothLE)};
    const struct {
        std::uint32_t defaultID;
        std::optional<std::string> preferred;
        // Empty means that configure must leave the input's device alone. That happens when the
        // chosen device is both Bluetooth and the current default, as with "gone" falling back to
        // headset 2. The built-in default is still selected explicitly.
        std::optional<std::uint32_t> selected;
    } cases[] = {
        {1, "built-in", 1},
        {2, "headset", std::nullopt},  // the default headset is left on the default route
        {3, "buds", std::nullopt},
        {1, "headset", 2},  // a headset that is not the default is selected like any device
        {2, "built-in", 1},
        {2, "gone", std::nullopt},
    };
    for (const auto& c : cases) {
        // A new input for each case, so selectedDevices holds only what this one call selected.
        FakeInputLevelTap input;
        system.defaultID = c.defaultID;
        const auto device = AudioInputDeviceManager::configure(input, system, c.preferred);
        ASSERT_TRUE(device);
        EXPECT_EQ(input.selectedDevices,
                  c.selected ? std::vector<std::uint32_t>{*c.selected} : std::vector<std::uint32_t>{})
            << c.preferred.value_or("(none)");
    }

    FakeInputLevelTap input;
    // No entry has the number 0 and "gone" is not listed, so there is nothing to record from.
    // Configure reports that with an empty result, not an exception, and selects nothing.
    system.defaultID = 0;
    EXPECT_FALSE(AudioInputDeviceManager::configure(input, system, "gone"));
    EXPECT_TRUE(input.selectedDevices.empty());

    // The device is found this time but the input refuses it, which does throw. The error carries
    // the display name "Built-in", not the id "built-in".
    input.refuseDevice = true;
    try {
        AudioInputDeviceManager::configure(input, system, "built-in");
        ADD_FAILURE() << "no error";
    } catch (const MurmurlineError& error) {
        EXPECT_EQ(error, MurmurlineError::audioInputConfigurationFailed("Built-in"));
        EXPECT_NE(error.errorDescription().find("Built-in"), std::string::npos);
    }
}

}  // namespace
}  // namespace murmurline
