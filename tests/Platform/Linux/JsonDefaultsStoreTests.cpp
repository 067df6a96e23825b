#include "Platform/Linux/JsonDefaultsStore.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "Support/RecordingSystemLog.h"
#include "System/Logger.h"

namespace murmurline {
namespace {

class JsonDefaultsStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/murmurline-defaults-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        previousLog_ = Logger::installDestination(log_);
    }
    void TearDown() override {
        Logger::installDestination(previousLog_);
        std::filesystem::remove_all(dir_);
    }

    static std::string contents(const std::filesystem::path& file) {
        std::ifstream in(file, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::vector<std::string> errors() const {
        std::vector<std::string> found;
        for (const auto& line : log_->lines())
            if (line.level == SystemLog::Level::error) found.push_back(line.message);
        return found;
    }

    std::filesystem::path dir_;
    std::shared_ptr<RecordingSystemLog> log_ = std::make_shared<RecordingSystemLog>();
    std::shared_ptr<SystemLog> previousLog_;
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

// A file the user broke is kept, each one under a name of its own, and the log says what is
// wrong with it and where it went.
TEST_F(JsonDefaultsStoreTest, UnreadableFilesAreSetAsideEachUnderItsOwnName) {
    const std::string oversized = "{\"k\": \"" + std::string(JsonDefaultsStore::maximumFileSize, 'a') + "\"}";
    const struct {
        std::string text;
        std::string problem;
        std::string asideName;
    } cases[] = {
        {"{ not json", "is not valid JSON", "defaults.json.corrupt"},
        {"[]", "holds an array instead of an object of preferences", "defaults.json.corrupt-2"},
        {"\"just text\"", "holds a string instead of an object of preferences", "defaults.json.corrupt-3"},
        {oversized, "is larger than 1048576 bytes", "defaults.json.corrupt-4"},
    };
    const auto file = dir_ / "defaults.json";
    for (const auto& c : cases) {
        std::ofstream(file, std::ios::binary) << c.text;
        JsonDefaultsStore store(file);
        EXPECT_EQ(store.value("k"), std::nullopt) << c.problem;
        EXPECT_EQ(contents(dir_ / c.asideName), c.text) << c.problem;
        ASSERT_FALSE(errors().empty());
        EXPECT_EQ(errors().back(), "The preferences file " + file.string() + " " + c.problem +
                                       "; moved it to " + (dir_ / c.asideName).string() +
                                       " and started with empty preferences");
        EXPECT_TRUE(store.setValue("completedOnboarding", true));
        EXPECT_EQ(JsonDefaultsStore(file).value("completedOnboarding"), DefaultsStore::Value(true));
    }
    EXPECT_EQ(contents(dir_ / "defaults.json.corrupt"), "{ not json") << "the first is still there";
}

// Another version of the program may have written entries this one does not understand;
// they survive this one's saves unchanged.
TEST_F(JsonDefaultsStoreTest, EntriesItDoesNotUnderstandAreWrittenBackUnchanged) {
    const auto file = dir_ / "defaults.json";
    std::ofstream(file) << R"({"window": {"frame": [1, 2.5, "x"]}, "recent": [], "cleared": null,
        "huge": 18446744073709551615, "largest": 9223372036854775807, "completedOnboarding": false})";
    {
        JsonDefaultsStore store(file);
        EXPECT_EQ(store.value("window"), std::nullopt);
        EXPECT_EQ(store.value("huge"), std::nullopt) << "not rewritten as -1";
        EXPECT_EQ(store.value("largest"), DefaultsStore::Value(std::int64_t{9223372036854775807}));
        EXPECT_TRUE(store.setValue("completedOnboarding", true));
    }
    const auto saved = nlohmann::json::parse(contents(file));
    EXPECT_EQ(saved, nlohmann::json::parse(R"({"window": {"frame": [1, 2.5, "x"]}, "recent": [],
        "cleared": null, "huge": 18446744073709551615, "largest": 9223372036854775807,
        "completedOnboarding": true})"));
    EXPECT_NE(contents(file).find("18446744073709551615"), std::string::npos);

    JsonDefaultsStore store(file);
    EXPECT_TRUE(store.setValue("huge", std::int64_t{3})) << "a value the program sets replaces it";
    EXPECT_TRUE(store.removeValue("window"));
    const auto changed = nlohmann::json::parse(contents(file));
    EXPECT_EQ(changed["huge"], 3);
    EXPECT_FALSE(changed.contains("window"));
}

// A text that is not UTF-8 cannot go into a JSON file: it is refused, and neither the file
// nor later saves suffer.
TEST_F(JsonDefaultsStoreTest, TextThatIsNotUtf8IsRefusedAndLaterSavesWork) {
    const auto file = dir_ / "defaults.json";
    JsonDefaultsStore store(file);
    ASSERT_TRUE(store.setValue("selectedInputDeviceUID", std::string("usb-1")));
    const std::string before = contents(file);
    for (const std::string bad : {"Mic \xff", "\xc3", "\xed\xa0\x80", "\xc0\xaf"}) {
        EXPECT_FALSE(store.setValue("selectedInputDeviceName", bad));
        EXPECT_EQ(store.value("selectedInputDeviceName"), std::nullopt);
        EXPECT_FALSE(store.setValue(bad, true)) << "nor as a key";
    }
    EXPECT_EQ(contents(file), before);
    ASSERT_FALSE(errors().empty());
    EXPECT_EQ(errors().front(), "Refused to store the preference \"selectedInputDeviceName\": its "
                                "text is not valid UTF-8, which the preferences file " +
                                    file.string() + " cannot hold; the file is unchanged");
    EXPECT_TRUE(store.setValue("selectedInputDeviceName", std::string("Mic \u00C9lan \U0001F3A4")));
    EXPECT_EQ(JsonDefaultsStore(file).value("selectedInputDeviceName"),
              DefaultsStore::Value(std::string("Mic \u00C9lan \U0001F3A4")));
}

// A stale temporary file of a fixed name (or anything else of that name) must not stop a save.
TEST_F(JsonDefaultsStoreTest, SavesLeaveNoTemporaryFileAndIgnoreStaleOnes) {
    const auto file = dir_ / "defaults.json";
    std::filesystem::create_directory(dir_ / "defaults.json.tmp");
    JsonDefaultsStore store(file);
    EXPECT_TRUE(store.setValue("completedOnboarding", true));
    EXPECT_TRUE(store.setValue("postProcessingEnabled", false));
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"defaults.json", "defaults.json.tmp"}));
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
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
    EXPECT_EQ(JsonDefaultsStore::standardPath(), "/srv/config/Vocalith/defaults.json");
    ::setenv("XDG_CONFIG_HOME", "relative", 1);
    ::setenv("HOME", "/home/ada", 1);
    EXPECT_EQ(JsonDefaultsStore::standardPath(), "/home/ada/.config/Vocalith/defaults.json");
    if (saved) ::setenv("XDG_CONFIG_HOME", restore.c_str(), 1); else ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("HOME", home.c_str(), 1);
}

}  // namespace
}  // namespace murmurline
