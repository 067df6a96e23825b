/*
 * Exercises two sides of desktop entries: turning an Exec line into an argument list, and starting
 * the program of the first matching entry. The parsing test calls the static command() on one file
 * at a time. The opening test builds a settings object over an ordered list of folders and proves
 * a launch by a file the launched program creates. Both store their entries in an "applications"
 * subfolder of a temporary folder.
 */
#include "Platform/Linux/DesktopEntrySettings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "Support/BlockingWait.h"
#include "Support/TemporaryFolder.h"

namespace murmurline {
namespace {

using Place = DesktopSettings::Place;

void writeEntry(const std::filesystem::path& folder, const std::string& name, const std::string& body) {
    std::filesystem::create_directories(folder / "applications");
    // The temporary stream closes at the end of this statement, so the entry is complete on disk
    // before a test reads it. An existing file of that name is truncated, which lets the case
    // table reuse entry.desktop.
    std::ofstream(folder / "applications" / name) << body;
}

TEST(DesktopEntrySettings, ReadsTheCommandOfAnEntryWithoutAShell) {
    TemporaryFolder folder;
    const struct {
        const char* body;
        // std::nullopt stands for an entry that yields no command at all, as opposed to an empty
        // argument list.
        std::optional<std::vector<std::string>> command;
    } cases[] = {
        {"[Desktop Entry]\nType=Application\nExec=gnome-control-center sound\n",
         std::vector<std::string>{"gnome-control-center", "sound"}},
        {"[Desktop Entry]\nType=Application\nExec=pavucontrol --tab=4 %U\n",
         std::vector<std::string>{"pavucontrol", "--tab=4"}},
        {"[Desktop Entry]\nType=Application\nExec=\"/opt/my app/run\" \"a \\\"b\\\"\" 100%%\n",
         std::vector<std::string>{"/opt/my app/run", "a \"b\"", "100%"}},
        // Shell syntax stays plain text for the program, never a second command.
        {"[Desktop Entry]\nType=Application\nExec=settings ; rm -rf ~\n",
         std::vector<std::string>{"settings", ";", "rm", "-rf", "~"}},
        {"[Desktop Entry]\nType=Application\nHidden=true\nExec=settings\n", std::nullopt},
        {"[Desktop Entry]\nType=Link\nExec=settings\n", std::nullopt},
        {"[Desktop Entry]\nType=Application\nExec=\"unterminated\n", std::nullopt},
        {"[Other Group]\nType=Application\nExec=settings\n", std::nullopt},
    };
    for (const auto& c : cases) {
        writeEntry(folder.path(), "entry.desktop", c.body);
        EXPECT_EQ(DesktopEntrySettings::command(folder.path() / "applications/entry.desktop"), c.command)
            << c.body;
    }
}

TEST(DesktopEntrySettings, OpensTheFirstSoundPanelFoundAndNothingForInputAccess) {
    TemporaryFolder user, system;
    const auto marker = user.path() / "opened";
    writeEntry(system.path(), "pavucontrol.desktop",
               "[Desktop Entry]\nType=Application\nExec=touch " + marker.string() + "\n");
    // The user folder comes first but holds no entry, so the search has to go on to the system
    // folder.
    DesktopEntrySettings settings({user.path(), system.path()});
    EXPECT_FALSE(settings.open(Place::inputPrivacy));
    ASSERT_TRUE(settings.open(Place::microphonePrivacy));
    // The program runs detached; wait for its file rather than for a fixed time.
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(marker); }, {.limit = std::chrono::seconds(5)}));

    // Same user folder without the system one: no entry is left to find, so open() must report
    // false.
    DesktopEntrySettings none({user.path()});
    EXPECT_FALSE(none.open(Place::microphonePrivacy));
}

}  // namespace
}  // namespace murmurline
