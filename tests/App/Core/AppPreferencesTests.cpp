/*
 * Checks the typed preferences against the key-value store beneath them: setters write named keys,
 * and getters read them back, giving false or none where nothing usable is stored. Each test makes
 * a fresh in-memory store and looks at the result from either side, through the getters or in the
 * store itself. The last test also swaps the process-wide log destination, so it must put the
 * previous one back.
 */
#include "App/Core/AppPreferences.h"

#include "Support/InMemoryDefaultsStore.h"
#include "Support/RecordingSystemLog.h"
#include "Base/Logger.h"

#include <gtest/gtest.h>

namespace murmurline {
namespace {

TEST(AppPreferences, FreshStoreReadsFalseAndNone) {
    InMemoryDefaultsStore store;
    AppPreferences preferences(store);
    EXPECT_FALSE(preferences.completedOnboarding());
    EXPECT_FALSE(preferences.disabledSystemFnShortcut());
    EXPECT_FALSE(preferences.postProcessingEnabled());
    EXPECT_EQ(preferences.selectedInputDeviceUID(), std::nullopt);
    EXPECT_EQ(preferences.selectedInputDeviceName(), std::nullopt);
}

TEST(AppPreferences, FlagsAndTextsUseTheirKeys) {
    InMemoryDefaultsStore store;
    AppPreferences preferences(store);
    preferences.setCompletedOnboarding(true);
    preferences.setDisabledSystemFnShortcut(true);
    preferences.setPostProcessingEnabled(true);
    preferences.setSelectedInputDeviceUID("alsa_input.usb-1");
    preferences.setSelectedInputDeviceName("USB Mic");

    // The keys are spelled out here on purpose: a renamed key would leave settings saved under the
    // old name unread.
    EXPECT_EQ(store.value("completedOnboarding"), DefaultsStore::Value(true));
    EXPECT_EQ(store.value("disabledSystemFnShortcut"), DefaultsStore::Value(true));
    EXPECT_EQ(store.value("postProcessingEnabled"), DefaultsStore::Value(true));
    EXPECT_EQ(store.value("selectedInputDeviceUID"), DefaultsStore::Value(std::string("alsa_input.usb-1")));
    EXPECT_EQ(store.value("selectedInputDeviceName"), DefaultsStore::Value(std::string("USB Mic")));

    preferences.setPostProcessingEnabled(false);
    EXPECT_FALSE(preferences.postProcessingEnabled());
}

TEST(AppPreferences, AssigningNoneRemovesTheKey) {
    InMemoryDefaultsStore store;
    AppPreferences preferences(store);
    preferences.setSelectedInputDeviceUID("");
    // An empty text is a value of its own and comes back as such; only std::nullopt takes the key
    // away.
    EXPECT_EQ(preferences.selectedInputDeviceUID(), std::optional<std::string>(""));
    preferences.setSelectedInputDeviceUID(std::nullopt);
    EXPECT_FALSE(store.contains("selectedInputDeviceUID"));
    EXPECT_EQ(preferences.selectedInputDeviceUID(), std::nullopt);
}

TEST(AppPreferences, ValuesOfAnotherTypeReadAsAbsent) {
    InMemoryDefaultsStore store;
    store.setValue("selectedInputDeviceUID", std::int64_t{42});
    store.setValue("postProcessingEnabled", std::string("yes"));
    store.setValue("completedOnboarding", std::int64_t{1});
    AppPreferences preferences(store);
    EXPECT_EQ(preferences.selectedInputDeviceUID(), std::nullopt);
    EXPECT_FALSE(preferences.postProcessingEnabled());
    // A stored integer 1 counts as true for a flag, while the text "yes" does not, and the number
    // 42 is not turned into a text.
    EXPECT_TRUE(preferences.completedOnboarding());
}

TEST(AppPreferences, AFailedSaveIsLogged) {
    auto log = std::make_shared<RecordingSystemLog>();
    auto previous = Logger::installDestination(log);
    InMemoryDefaultsStore store;
    store.failWrites = true;
    AppPreferences preferences(store);
    preferences.setPostProcessingEnabled(true);
    // The old destination returns before the checks, because a failing ASSERT leaves the test at
    // once and would otherwise leave the recording log installed.
    Logger::installDestination(previous);

    EXPECT_TRUE(preferences.postProcessingEnabled());
    ASSERT_EQ(log->lines().size(), 1u);
    EXPECT_NE(log->lines()[0].message.find("postProcessingEnabled"), std::string::npos);
}

}  // namespace
}  // namespace murmurline
