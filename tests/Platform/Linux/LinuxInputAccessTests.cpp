#include "Platform/Linux/LinuxInputAccess.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "Support/TemporaryFolder.h"

namespace murmurline {
namespace {

TEST(LinuxInputAccess, NeedsAReadableKeyboardAndAWritableUinputWithoutX11) {
    if (geteuid() == 0) GTEST_SKIP() << "root reads and writes every file, whatever its mode";
    TemporaryFolder folder;
    const auto input = folder.path() / "input";
    const auto uinput = folder.path() / "uinput";
    std::filesystem::create_directories(input);
    std::ofstream(input / "event3") << "";
    std::ofstream(input / "mice") << "";
    std::ofstream(uinput) << "";
    const LinuxInputAccess access(false, input, uinput);

    chmod((input / "event3").c_str(), 0600);
    chmod(uinput.c_str(), 0600);
    EXPECT_TRUE(access.isGranted());
    chmod(uinput.c_str(), 0400);
    EXPECT_FALSE(access.isGranted()) << "uinput not writable";
    chmod(uinput.c_str(), 0600);
    chmod((input / "event3").c_str(), 0200);
    EXPECT_FALSE(access.isGranted()) << "no keyboard readable; other nodes do not count";
}

TEST(LinuxInputAccess, MissingDevicesGrantNothing) {
    TemporaryFolder folder;
    const LinuxInputAccess access(false, folder.path() / "none", folder.path() / "uinput");
    EXPECT_FALSE(access.isGranted());
}

}  // namespace
}  // namespace murmurline
