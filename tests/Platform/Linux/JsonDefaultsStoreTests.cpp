#include "Platform/Linux/JsonDefaultsStore.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace murmurline {
namespace {

class JsonDefaultsStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/murmurline-defaults-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::filesystem::path dir_;
};

TEST_F(JsonDefaultsStoreTest, ValuesSurviveAReopen) {
    auto file = dir_ / "nested" / "defaults.json";
    {
        JsonDefaultsStore store(file);
        EXPECT_TRUE(store.setValue("completedOnboarding", true));
        EXPECT_TRUE(store.setValue("usage.totalWords", std::int64_t{1234}));
        EXPECT_TRUE(store.setValue("usage.totalRecordingDuration", 12.5));
        EXPECT_TRUE(store.setValue("selectedInputDeviceName", std::string("Mic \u201CPro\u201D")));
        EXPECT_TRUE(store.setValue("selectedInputDeviceUID", std::string("x")));
        EXPECT_TRUE(store.removeValue("selectedInputDeviceUID"));
    }
    JsonDefaultsStore reopened(file);
    EXPECT_EQ(reopened.value("completedOnboarding"), DefaultsStore::Value(true));
    EXPECT_EQ(reopened.value("usage.totalWords"), DefaultsStore::Value(std::int64_t{1234}));
    EXPECT_EQ(reopened.value("usage.totalRecordingDuration"), DefaultsStore::Value(12.5));
    EXPECT_EQ(reopened.value("selectedInputDeviceName"),
              DefaultsStore::Value(std::string("Mic \u201CPro\u201D")));
    EXPECT_EQ(reopened.value("selectedInputDeviceUID"), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));
}

TEST_F(JsonDefaultsStoreTest, CorruptFileIsSetAsideNotOverwritten) {
    auto file = dir_ / "defaults.json";
    std::ofstream(file) << "{ not json";
    JsonDefaultsStore store(file);
    EXPECT_EQ(store.value("completedOnboarding"), std::nullopt);
    EXPECT_TRUE(std::filesystem::exists(dir_ / "defaults.json.corrupt"));
    EXPECT_TRUE(store.setValue("completedOnboarding", true));
    EXPECT_EQ(JsonDefaultsStore(file).value("completedOnboarding"), DefaultsStore::Value(true));
}

TEST_F(JsonDefaultsStoreTest, UnwritableFolderReportsFailure) {
    auto blocker = dir_ / "file";
    std::ofstream(blocker) << "x";
    JsonDefaultsStore store(blocker / "defaults.json");
    EXPECT_FALSE(store.setValue("completedOnboarding", true));
    EXPECT_EQ(store.value("completedOnboarding"), DefaultsStore::Value(true));
}

TEST(JsonDefaultsStorePath, FollowsXdgConfigHome) {
    const char* saved = std::getenv("XDG_CONFIG_HOME");
    std::string restore = saved ? saved : "";
    std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("XDG_CONFIG_HOME", "/srv/config", 1);
    EXPECT_EQ(JsonDefaultsStore::standardPath(), "/srv/config/murmurline/defaults.json");
    ::setenv("XDG_CONFIG_HOME", "relative", 1);
    ::setenv("HOME", "/home/ada", 1);
    EXPECT_EQ(JsonDefaultsStore::standardPath(), "/home/ada/.config/murmurline/defaults.json");
    if (saved) ::setenv("XDG_CONFIG_HOME", restore.c_str(), 1); else ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("HOME", home.c_str(), 1);
}

}  // namespace
}  // namespace murmurline
