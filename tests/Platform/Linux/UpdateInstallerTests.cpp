#include "Platform/Linux/UpdateInstaller.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Support/TemporaryFolder.h"

namespace murmurline {
namespace {

namespace fs = std::filesystem;

TEST(UpdateInstaller, OnlyANewerLinkedReleaseWithItsProgramIsRun) {
    TemporaryFolder folder;
    const fs::path versions = folder.path();
    const auto release = [&](const std::string& build, bool executable) {
        fs::create_directories(versions / build / "bin");
        const fs::path program = versions / build / std::string(UpdateInstaller::executablePath);
        std::ofstream(program) << "#!/bin/sh\n";
        fs::permissions(program, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
    };
    release("150", true);
    release("120", true);
    release("160", false);
    fs::create_directories(folder.path() / "elsewhere" / "bin");
    std::ofstream(folder.path() / "elsewhere" / "bin" / "murmurline") << "";

    struct Case {
        const char* link;  // nullptr: no link
        const char* running;
        bool runs;
    } cases[] = {
        {nullptr, "140", false},
        {"150", "140", true},
        {"150", "150", false},
        {"120", "140", false},
        {"160", "140", false},  // its program is not executable
        {"170", "140", false},  // nothing there
        {"../elsewhere", "140", false},
        {"/bin", "140", false},
        {".hidden", "140", false},
    };
    for (const auto& c : cases) {
        fs::remove(versions / "current");
        if (c.link) fs::create_directory_symlink(c.link, versions / "current");
        const auto program = UpdateInstaller::newerInstalledProgram(versions, c.running);
        EXPECT_EQ(program.has_value(), c.runs) << (c.link ? c.link : "no link") << " over " << c.running;
        if (program && c.runs) {
            EXPECT_EQ(*program, versions / c.link / "bin" / "murmurline");
        }
    }
}

}  // namespace
}  // namespace murmurline
