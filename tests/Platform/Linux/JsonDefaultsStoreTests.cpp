/*
 * Tests a preferences store that keeps its values in one JSON file, mostly by writing a file,
 * opening a store on it, changing something and reading the result back. A second store on the
 * same path, or a direct parse of the file, shows what really reached the disk. The cases cover
 * damaged, oversized and deeply nested files, foreign entries, refused values and leftovers of
 * interrupted saves. The fixture gives each test its own folder and a recording log, since the
 * wording of the messages is checked too. The last tests deal with where the file is placed.
 */
#include "Platform/Linux/JsonDefaultsStore.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "Support/RecordingSystemLog.h"
#include "Support/HomelessFolderCases.h"
#include "Support/TemporaryFolder.h"
#include "Base/Logger.h"

namespace murmurline {
namespace {

class JsonDefaultsStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp() replaces the X characters in place, so this has to be a writable array;
        // afterwards it holds the real folder name.
        char pattern[] = "/tmp/murmurline-defaults-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // Installed before a test creates its store, so that messages logged while loading are
        // caught as well. The former destination is kept for TearDown().
        previousLog_ = Logger::installDestination(log_);
    }
    void TearDown() override {
        Logger::installDestination(previousLog_);
        std::filesystem::remove_all(dir_);
    }

    // Reads in binary mode, so comparisons are byte for byte.
    static std::string contents(const std::filesystem::path& file) {
        std::ifstream in(file, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Only error messages, in the order of the log, so back() is the latest and front() the first.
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
    // The "nested" folder doesn't exist yet; the first save has to create it.
    auto file = dir_ / "nested" / "defaults.json";
    {
        // The inner scope destroys this store before the file is opened again, so the values
        // checked below can only come from disk.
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
    // Valid JSON that is too long only because of its 9 bytes around the filler: 7 before and 2
    // after it, 1048585 bytes in total.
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
    // The order of the cases matters: earlier set-aside files stay in the folder, which is why the
    // names count up to -2, -3 and -4.
    for (const auto& c : cases) {
        // Replaces the file that the previous case saved.
        std::ofstream(file, std::ios::binary) << c.text;
        JsonDefaultsStore store(file);
        EXPECT_EQ(store.value("k"), std::nullopt) << c.problem;
        EXPECT_EQ(contents(dir_ / c.asideName), c.text) << c.problem;
        ASSERT_FALSE(errors().empty());
        EXPECT_EQ(errors().back(), "The preferences file " + file.string() + " " + c.problem +
                                       "; moved it to " + (dir_ / c.asideName).string() +
                                       " and started with empty preferences");
        // After setting a file aside the store must still be usable, and its save must produce a
        // file that loads again.
        EXPECT_TRUE(store.setValue("completedOnboarding", true));
        EXPECT_EQ(JsonDefaultsStore(file).value("completedOnboarding"), DefaultsStore::Value(true));
    }
    EXPECT_EQ(contents(dir_ / "defaults.json.corrupt"), "{ not json") << "the first is still there";
}

// Another version of the program may have written entries this one does not understand;
// they survive this one's saves unchanged.
TEST_F(JsonDefaultsStoreTest, EntriesItDoesNotUnderstandAreWrittenBackUnchanged) {
    const auto file = dir_ / "defaults.json";
    // "huge" is 2^64 - 1 and doesn't fit a signed 64-bit integer, while "largest" is 2^63 - 1 and
    // just does.
    std::ofstream(file) << R"({"window": {"frame": [1, 2.5, "x"]}, "recent": [], "cleared": null,
        "huge": 18446744073709551615, "largest": 9223372036854775807, "completedOnboarding": false})";
    {
        JsonDefaultsStore store(file);
        // An entry of a kind the store has no value for reads as absent, yet it must be carried
        // along when the save below rewrites the file.
        EXPECT_EQ(store.value("window"), std::nullopt);
        EXPECT_EQ(store.value("huge"), std::nullopt) << "not rewritten as -1";
        EXPECT_EQ(store.value("largest"), DefaultsStore::Value(std::int64_t{9223372036854775807}));
        EXPECT_TRUE(store.setValue("completedOnboarding", true));
    }
    const auto saved = nlohmann::json::parse(contents(file));
    EXPECT_EQ(saved, nlohmann::json::parse(R"({"window": {"frame": [1, 2.5, "x"]}, "recent": [],
        "cleared": null, "huge": 18446744073709551615, "largest": 9223372036854775807,
        "completedOnboarding": true})"));
    // Looks at the digits themselves, because the comparison of parsed values would also accept
    // the number rewritten in floating point.
    EXPECT_NE(contents(file).find("18446744073709551615"), std::string::npos);

    JsonDefaultsStore store(file);
    // Keeping foreign entries doesn't lock their names: they can be overwritten and removed like
    // any other.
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
    // Four ways to be invalid: a byte that never occurs in UTF-8, a lead byte without its
    // continuation, an encoded surrogate and an overlong form of "/".
    for (const std::string bad : {"Mic \xff", "\xc3", "\xed\xa0\x80", "\xc0\xaf"}) {
        EXPECT_FALSE(store.setValue("selectedInputDeviceName", bad));
        EXPECT_EQ(store.value("selectedInputDeviceName"), std::nullopt);
        EXPECT_FALSE(store.setValue(bad, true)) << "nor as a key";
    }
    // None of the refused calls may have rewritten the file, not even with equivalent content in
    // another layout.
    EXPECT_EQ(contents(file), before);
    ASSERT_FALSE(errors().empty());
    // front() is the first refusal, that of the value; the refusals of the bad key come after it.
    EXPECT_EQ(errors().front(), "Refused to store the preference \"selectedInputDeviceName\": its "
                                "text is not valid UTF-8, which the preferences file " +
                                    file.string() + " cannot hold; the file is unchanged");
    // The same key that was refused must accept valid text afterwards, including a character
    // outside the 16-bit range.
    EXPECT_TRUE(store.setValue("selectedInputDeviceName", std::string("Mic \u00C9lan \U0001F3A4")));
    EXPECT_EQ(JsonDefaultsStore(file).value("selectedInputDeviceName"),
              DefaultsStore::Value(std::string("Mic \u00C9lan \U0001F3A4")));
}

// A stale temporary file of a fixed name (or anything else of that name) must not stop a save.
TEST_F(JsonDefaultsStoreTest, SavesLeaveNoTemporaryFileAndIgnoreStaleOnes) {
    const auto file = dir_ / "defaults.json";
    // A folder can't be opened for writing as a file, so a save relying on this fixed name would
    // fail.
    std::filesystem::create_directory(dir_ / "defaults.json.tmp");
    JsonDefaultsStore store(file);
    EXPECT_TRUE(store.setValue("completedOnboarding", true));
    EXPECT_TRUE(store.setValue("postProcessingEnabled", false));
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    // Two saves have run, and the only extra name is the folder put there above.
    EXPECT_EQ(names, (std::vector<std::string>{"defaults.json", "defaults.json.tmp"}));
    // Exactly read and write for the owner: the mask leaves all permission bits for user, group
    // and others to compare, so a file readable by others fails.
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// `{"completedOnboarding": true, "x": ...}` with `x` nested `levels` deep, as arrays or objects.
std::string nestedPreferences(std::size_t levels, bool objects) {
    std::string text = R"({"completedOnboarding": true, "x": )";
    // Opens every level before the innermost 0 and closes them in the second loop: two levels of
    // arrays give "x": [[0]].
    for (std::size_t i = 0; i < levels; ++i) text += objects ? "{\"a\":" : "[";
    text += "0";
    for (std::size_t i = 0; i < levels; ++i) text += objects ? "}" : "]";
    return text + "}";
}

// Printing or copying a tree recurses once per level: a file nested past the reader's limit is
// set aside before anything walks it, here or in the trigger key's domain beside it.
TEST_F(JsonDefaultsStoreTest, FilesNestedPastTheLimitAreSetAside) {
    // With the limit of 64 named in the message below, 63 levels plus the outer object are
    // accepted, and one more level is too deep.
    const std::size_t limit = JsonDefaultsStore::maximumNesting - 1;  // below the file's own object
    const struct {
        const char* name;
        std::size_t levels;
        bool objects;
        bool readable;
    } cases[] = {
        {"defaults.json", limit, false, true},
        {"defaults.json", limit, true, true},
        {"defaults.json", limit + 1, false, false},
        {"defaults.json", 800, true, false},
        {"defaults.json", 100'000, false, false},
        {"org.murmurline.Murmurline.FnUsage.json", 100'000, true, false},
    };
    for (const auto& c : cases) {
        const auto file = dir_ / c.name;
        const std::string text = nestedPreferences(c.levels, c.objects);
        std::ofstream(file, std::ios::binary) << text;
        {
            JsonDefaultsStore store(file);
            // The entry beside the nested one tells whether the file was taken as a whole: true if
            // it was loaded, absent if the store started empty.
            EXPECT_EQ(store.value("completedOnboarding"), c.readable ? std::optional(DefaultsStore::Value(true)) : std::nullopt)
                << c.name << " " << c.levels;
            EXPECT_TRUE(store.setValue("postProcessingEnabled", true));
        }
        const auto aside = file.string() + ".corrupt";
        if (c.readable) {
            EXPECT_FALSE(std::filesystem::exists(aside)) << c.levels;
            // Not only must the file load, its nested entry must also survive the save made above.
            EXPECT_EQ(nlohmann::json::parse(contents(file))["x"], nlohmann::json::parse(text)["x"]) << c.levels;
        } else {
            // Compared as raw text, so the test itself never parses the very deep content.
            EXPECT_EQ(contents(aside), text) << c.levels;
            ASSERT_FALSE(errors().empty());
            EXPECT_EQ(errors().back(), "The preferences file " + file.string() + " nests deeper than 64 levels" +
                                           "; moved it to " + aside + " and started with empty preferences");
            // Cleared together with the file below, so that each case finds the plain ".corrupt"
            // name free and the next one isn't numbered.
            std::filesystem::remove(aside);
        }
        // Holds in both outcomes: the save works on a loaded file as well as after a fresh start.
        EXPECT_EQ(JsonDefaultsStore(file).value("postProcessingEnabled"), DefaultsStore::Value(true)) << c.levels;
        std::filesystem::remove(file);
    }
}

// Whatever the store writes, its reader takes back: a foreign entry that would push the file
// past the size limit once written is dropped, and a value of the program's own that would is
// refused; every other preference survives the round trip.
TEST_F(JsonDefaultsStoreTest, WhatItWritesItReadsBack) {
    const auto cap = JsonDefaultsStore::maximumFileSize;
    // Builds a compact array: item "0" three times gives [0,0,0]. In general it takes count times
    // the item's length plus one, and one byte more.
    const auto repeated = [](const std::string& item, std::size_t count) {
        std::string out = "[";
        for (std::size_t i = 0; i < count; ++i) out += (i ? "," : "") + item;
        return out + "]";
    };
    const struct {
        const char* name;
        // The sizes are chosen around the limit. The flat array has 523288 zeros and takes 1046577
        // bytes, which leaves 1999 for the rest. The numbers take 1044577 bytes as "1e5" but
        // 2350297 as "100000.0". The deep entry has 62 arrays inside its own object inside the
        // file's object, 64 levels in all.
        std::string foreign;  // the JSON text of one entry this version does not use
        // Whether the entry is still in the file after a save.
        bool kept;
    } cases[] = {
        // Written out one element per line, this would grow past the limit.
        {"long flat array", repeated("0", cap / 2 - 1000), true},
        {"deep at the limit", nestedPreferences(JsonDefaultsStore::maximumNesting - 2, false), true},
        {"escaped text", "\"\\u00e9\\/\\ud83c\\udfa4\\n\"", true},
        // "1e5" is written back as "100000.0": two and a half times the room.
        {"numbers that print longer", repeated("1e5", cap / 4 - 1000), false},
    };
    const auto file = dir_ / "defaults.json";
    for (const auto& c : cases) {
        const std::string text = R"({"usage.totalWords": 42, "other": )" + c.foreign + "}";
        // A precondition of the case: a file that starts out too large would be set aside at load
        // and never reach the save under test.
        ASSERT_LE(text.size(), cap) << c.name;
        std::ofstream(file, std::ios::binary) << text;
        {
            JsonDefaultsStore store(file);
            // The save succeeds even when the foreign entry has to be dropped for it; the loss is
            // reported in the log, not by the return value.
            EXPECT_TRUE(store.setValue("completedOnboarding", true)) << c.name;
        }
        EXPECT_LE(std::filesystem::file_size(file), cap) << c.name;
        JsonDefaultsStore reopened(file);
        // No file was set aside when reopening, so the reader accepted what the store had written.
        EXPECT_FALSE(std::filesystem::exists(file.string() + ".corrupt")) << c.name;
        EXPECT_EQ(reopened.value("usage.totalWords"), DefaultsStore::Value(std::int64_t{42})) << c.name;
        EXPECT_EQ(reopened.value("completedOnboarding"), DefaultsStore::Value(true)) << c.name;
        const auto saved = nlohmann::json::parse(contents(file));
        // Parsed afresh from disk, so this shows the file itself and not what a store remembers.
        EXPECT_EQ(saved.contains("other"), c.kept) << c.name;
        if (c.kept) EXPECT_EQ(saved["other"], nlohmann::json::parse(c.foreign)) << c.name;
        else EXPECT_NE(std::find(errors().begin(), errors().end(),
                                 "Dropped the preference \"other\", which this version does not use: with it the "
                                 "preferences file " + file.string() + " would be larger than 1048576 bytes"),
                       errors().end()) << c.name;
    }

    JsonDefaultsStore store(file);
    // A stored value to fall back on, so that the refusal below can be seen to leave it alone.
    ASSERT_TRUE(store.setValue("selectedInputDeviceName", std::string("USB Mic")));
    const std::string before = contents(file);
    // The text alone has as many bytes as the whole file may have, so with its quotes and key it
    // can't fit.
    EXPECT_FALSE(store.setValue("selectedInputDeviceName", std::string(cap, 'a')));
    // A refused value doesn't replace the old one in memory either.
    EXPECT_EQ(store.value("selectedInputDeviceName"), DefaultsStore::Value(std::string("USB Mic")));
    EXPECT_EQ(contents(file), before);
    EXPECT_EQ(errors().back(), "Refused to store the preference \"selectedInputDeviceName\": the preferences file " +
                                   file.string() + " would be larger than 1048576 bytes; the file is unchanged");
}

// A save killed before its rename leaves its temporary file; the next start clears the store's
// own and nothing else.
TEST_F(JsonDefaultsStoreTest, StaleTemporaryFilesOfItsOwnAreRemovedAtLoad) {
    // Only a name made of ".defaults.json." and exactly six letters or digits counts as the
    // store's own. The first three names below fit and disappear. The others are too short, too
    // long, contain a dash, belong to another file or lack the leading dot.
    const auto file = dir_ / "defaults.json";
    std::ofstream(file) << R"({"completedOnboarding": true})";
    for (const char* name : {".defaults.json.a1B2c3", ".defaults.json.ZZZZZZ", ".defaults.json.000000",
                             ".defaults.json.tmp", ".defaults.json.a1B2c3d", ".defaults.json.a1-2c3",
                             ".org.murmurline.Murmurline.FnUsage.json.a1B2c3", "defaults.json.a1B2c3"})
        std::ofstream(dir_ / name) << "{\"half";
    // "Folder" and "Linked" have six letters and would fit by name; they must stay because one is
    // a folder and the other a symbolic link.
    std::filesystem::create_directory(dir_ / ".defaults.json.Folder");
    std::filesystem::create_symlink(dir_ / "defaults.json", dir_ / ".defaults.json.Linked");

    JsonDefaultsStore store(file);
    EXPECT_EQ(store.value("completedOnboarding"), DefaultsStore::Value(true));
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    // Three of the eight written files are gone; the preferences file, the folder and the link
    // remain. The order is plain byte order, in which "." sorts before letters, "-" before digits
    // and capitals before small letters.
    EXPECT_EQ(names, (std::vector<std::string>{".defaults.json.Folder", ".defaults.json.Linked", ".defaults.json.a1-2c3",
                                               ".defaults.json.a1B2c3d", ".defaults.json.tmp",
                                               ".org.murmurline.Murmurline.FnUsage.json.a1B2c3", "defaults.json",
                                               "defaults.json.a1B2c3"}));
}

TEST_F(JsonDefaultsStoreTest, UnwritableFolderReportsFailure) {
    // A regular file where the folder should be: the folder can't be created, whatever the
    // permissions of the user running the test.
    auto blocker = dir_ / "file";
    std::ofstream(blocker) << "x";
    JsonDefaultsStore store(blocker / "defaults.json");
    EXPECT_FALSE(store.setValue("completedOnboarding", true));
    // A failed write differs from a refused value: the call returns false, but the new value stays
    // readable in this store.
    EXPECT_EQ(store.value("completedOnboarding"), DefaultsStore::Value(true));
}

TEST_F(JsonDefaultsStoreTest, SeveralValuesAreStoredTogetherOrNotAtAll) {
    const auto file = dir_ / "defaults.json";
    {
        JsonDefaultsStore store(file);
        ASSERT_TRUE(store.setValues({{"usage.totalWords", std::int64_t{12}}, {"usage.totalRecordingDuration", 3.5}}));
        // The first entry is valid and the second isn't UTF-8, so a store that applied them one by
        // one would already have changed the total to 13.
        EXPECT_FALSE(store.setValues({{"usage.totalWords", std::int64_t{13}}, {"name", std::string("\xff")}}));
        EXPECT_EQ(store.value("usage.totalWords"), DefaultsStore::Value(std::int64_t{12})) << "refused as a whole";
    }
    // The same must hold on disk: the first batch is there in full, and nothing of the second.
    JsonDefaultsStore reopened(file);
    EXPECT_EQ(reopened.value("usage.totalWords"), DefaultsStore::Value(std::int64_t{12}));
    EXPECT_EQ(reopened.value("usage.totalRecordingDuration"), DefaultsStore::Value(3.5));
    EXPECT_FALSE(reopened.value("name"));
}

TEST(JsonDefaultsStorePath, FollowsXdgConfigHome) {
    const char* saved = std::getenv("XDG_CONFIG_HOME");
    // Copied because the pointer from getenv() may no longer be valid once setenv() has changed
    // the variable. Afterwards `saved` is only compared with null.
    std::string restore = saved ? saved : "";
    std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("XDG_CONFIG_HOME", "/srv/config", 1);
    EXPECT_EQ(JsonDefaultsStore::standardPath(), "/srv/config/Vocalith/defaults.json");
    ::setenv("XDG_CONFIG_HOME", "relative", 1);
    ::setenv("HOME", "/home/ada", 1);
    // A relative XDG_CONFIG_HOME is ignored, and the path falls back to .config in the home
    // folder.
    EXPECT_EQ(JsonDefaultsStore::standardPath(), "/home/ada/.config/Vocalith/defaults.json");
    // A variable that was not set before is removed again instead of being left empty.
    if (saved) ::setenv("XDG_CONFIG_HOME", restore.c_str(), 1); else ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("HOME", home.c_str(), 1);
}

// Without a home folder the file goes to the private runtime folder, else to a temporary
// folder that exists; a missing TMPDIR is no reason to fail.
TEST(JsonDefaultsStorePath, WithoutAHomeFolderTakesAUsableTemporaryFolder) {
    TemporaryFolder places;
    // Each case supplies an environment and the base folder it should lead to; the subfolder and
    // file name are the same in all of them.
    for (const auto& c : homelessFolderCases(places.path())) {
        const auto environment = c.environment("XDG_CONFIG_HOME");
        EXPECT_EQ(JsonDefaultsStore::standardPath(), c.folder / "Vocalith" / "defaults.json") << c.name;
    }
}

}  // namespace
}  // namespace murmurline
