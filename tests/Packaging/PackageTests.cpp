/*
 * Builds the Debian package with cpack, unpacks it into a scratch folder and checks what a user
 * would get from it: the files, the control data, the dependencies, the desktop entry, the icons
 * and the program itself. The suite's setup does the building once and leaves the results in
 * static members, which the tests only read. Commands go through one helper that appends the exit
 * status to the output, and a second helper splits the two again. Tests look either at the package
 * through dpkg-deb or at the unpacked tree, and nothing gets installed on the machine.
 */
#include "App/Core/VocalithIcon.h"
#include "Support/OffscreenApplication.h"
#include "Support/Subprocess.h"
#include "Support/TemporaryFolder.h"
#include "System/AppUpdater.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace murmurline {
namespace {

namespace fs = std::filesystem;

// Written without a leading slash, because joining an absolute path to `root_` would discard
// `root_` and lead to the machine's own file.
constexpr const char* desktopEntry = "usr/share/applications/org.murmurline.Vocalith.desktop";
const int iconSizes[] = {16, 22, 24, 32, 48, 64, 128, 256, 512};

// Puts the status behind the output as a last line, so "abc" with status 3 comes back as
// "abc\nexit 3\n". Error output is merged in, which lets a failed expectation print the reason.
// For a pipeline the status is that of its last command.
std::string shell(const std::string& command) {
    const auto result = Subprocess::run({"/bin/sh", "-c", command + " 2>&1; echo \"exit $?\""});
    return result.output;
}

// Undoes what shell() appended. In "abc\nexit 3\n" the mark is found at 4, the number is read from
// 4 + 5 = 9, and "abc\n" is left. Searching from the end keeps an earlier "exit " in the command's
// own output intact. The text must come from shell(), as the mark is taken to be there.
std::string lastLineRemoved(std::string text, int& exitCode) {
    const auto cut = text.rfind("exit ");
    exitCode = std::atoi(text.c_str() + cut + 5);
    text.erase(cut);
    return text;
}

// A file that cannot be opened reads as an empty string, so the comparisons on its content are
// what fail.
std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The Debian package made from the build's install rules, once for every test here, and the
// tree it unpacks to.
class PackageTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        offscreenApplication();

        scratch_ = new TemporaryFolder;
        int code = 0;
        packOutput_ = lastLineRemoved(
            shell("cpack -G DEB --config '" MURMURLINE_BINARY_DIR "/CPackConfig.cmake' -B '" +
                  scratch_->path().string() + "'"),
            code);
        packExit_ = code;
        // The -B option made cpack write into the scratch folder, so the package is found by its
        // extension and its file name need not be known here.
        for (const auto& entry : fs::directory_iterator(scratch_->path()))
            if (entry.path().extension() == ".deb") package_ = entry.path();
        root_ = scratch_->path() / "root";
        // dpkg -x only extracts the files: it runs no maintainer script, registers nothing and
        // needs no root.
        if (!package_.empty()) shell("dpkg -x '" + package_.string() + "' '" + root_.string() + "'");
    }
    static void TearDownTestSuite() {
        delete scratch_;
        scratch_ = nullptr;
    }
    // A fatal failure here makes GoogleTest skip the test's body, so the bodies can rely on a
    // package being there. Each test then reports cpack's output as the cause.
    void SetUp() override {
        ASSERT_EQ(packExit_, 0) << packOutput_;
        ASSERT_FALSE(package_.empty()) << packOutput_;
    }

    static std::string field(const std::string& name) {
        int code = 0;
        std::string value = lastLineRemoved(shell("dpkg-deb -f '" + package_.string() + "' " + name), code);
        while (!value.empty() && value.back() == '\n') value.pop_back();
        return value;
    }

    static inline TemporaryFolder* scratch_ = nullptr;
    static inline std::string packOutput_;
    // Starts as a failure, so a suite whose packing never ran cannot pass for one that succeeded.
    static inline int packExit_ = -1;
    static inline fs::path package_;
    static inline fs::path root_;
};

TEST_F(PackageTest, HoldsTheProgramItsEntryIconsInputRulesAndDocumentation) {
    int code = 0;
    const std::string listing = lastLineRemoved(shell("dpkg-deb -c '" + package_.string() + "'"), code);
    ASSERT_EQ(code, 0) << listing;
    std::vector<std::string> expected = {
        "usr/bin/murmurline",
        desktopEntry,
        "usr/share/icons/hicolor/scalable/apps/org.murmurline.Vocalith.svg",
        "usr/lib/udev/rules.d/70-vocalith.rules",
        "usr/lib/modules-load.d/vocalith.conf",
        "usr/share/doc/vocalith/copyright",
        "usr/share/doc/vocalith/README.md",
    };
    for (const int size : iconSizes)
        expected.push_back("usr/share/icons/hicolor/" + std::to_string(size) + "x" + std::to_string(size) +
                           "/apps/org.murmurline.Vocalith.png");
    for (const auto& path : expected) {
        // The space before and the newline after make the whole path match: "usr/bin/murmurline"
        // is not satisfied by a longer name that begins the same way.
        EXPECT_NE(listing.find(" ./" + path + "\n"), std::string::npos) << path << " missing from\n" << listing;
        EXPECT_TRUE(fs::is_regular_file(root_ / path)) << path;
    }
    EXPECT_NE(fs::status(root_ / "usr/bin/murmurline").permissions() & fs::perms::others_exec, fs::perms::none);
    // The module list names the module, one a line, as systemd-modules-load reads it.
    std::istringstream modules(readFile(root_ / "usr/lib/modules-load.d/vocalith.conf"));
    std::set<std::string> names;
    for (std::string line; std::getline(modules, line);)
        if (!line.empty() && line[0] != '#') names.insert(line);
    // Compared as a whole set, so an additional module fails the test just as a missing one does.
    EXPECT_EQ(names, std::set<std::string>{"uinput"});
}

TEST_F(PackageTest, RunsNothingWhenInstalled) {
    int code = 0;
    const std::string control = lastLineRemoved(
        shell("dpkg-deb --ctrl-tarfile '" + package_.string() + "' | tar -t"), code);
    ASSERT_EQ(code, 0) << control;
    // Names are matched as full lines of the control archive's listing, so "config" is not
    // mistaken for "conffiles".
    for (const char* script : {"preinst", "postinst", "prerm", "postrm", "config", "triggers"})
        EXPECT_EQ(control.find(std::string("./") + script + "\n"), std::string::npos) << script << " in\n"
                                                                                      << control;
}

// Every package the Depends field names, in each alternative, is a Debian package that this
// Debian 12 machine knows by that name (a virtual name would not be).
TEST_F(PackageTest, DependsOnlyOnRealDebianPackages) {
    const std::string depends = field("Depends");
    ASSERT_FALSE(depends.empty());
    std::set<std::string> names;
    std::istringstream in(depends);
    // Splits at commas, then at bars, and takes the first word without its architecture: "foo (>=
    // 1.2) | bar:any, baz" yields foo, bar and baz. Reading a word skips the leading blank and
    // stops before the version.
    for (std::string clause; std::getline(in, clause, ',');) {
        std::istringstream alternatives(clause);
        for (std::string alternative; std::getline(alternatives, alternative, '|');) {
            std::istringstream words(alternative);
            std::string name;
            words >> name;
            names.insert(name.substr(0, name.find(':')));
        }
    }
    EXPECT_TRUE(names.count("hunspell-en-us")) << depends;
    EXPECT_TRUE(names.count("libqt6widgets6")) << depends;
    std::string all;
    for (const auto& name : names) all += " '" + name + "'";
    int code = 0;
    // One call asks for all names together. The status is not looked at, because the loop below
    // searches the output for each name's own record and so can say which one is absent.
    const std::string shown = lastLineRemoved(shell("apt-cache show --no-all-versions" + all), code);
    for (const auto& name : names)
        EXPECT_NE(shown.find("Package: " + name + "\n"), std::string::npos) << name << " from " << depends;
}

TEST_F(PackageTest, TheDesktopEntryValidatesAndNamesWhatThePackageHolds) {
    int code = 0;
    const std::string report = lastLineRemoved(
        shell("desktop-file-validate '" + (root_ / desktopEntry).string() + "'"), code);
    EXPECT_EQ(code, 0) << report;
    // The validator can print warnings and still exit with 0, so the report has to be empty as
    // well.
    EXPECT_EQ(report, "");

    std::map<std::string, std::string> entry;
    std::istringstream lines(readFile(root_ / desktopEntry));
    // Lines without an equals sign, such as the group header, are skipped, and the split is at the
    // first one, so a value may contain more. A key that is absent later reads as an empty string.
    for (std::string line; std::getline(lines, line);)
        if (const auto equals = line.find('='); equals != std::string::npos)
            entry[line.substr(0, equals)] = line.substr(equals + 1);
    EXPECT_EQ(entry["Name"], "Vocalith");
    EXPECT_EQ(entry["Icon"], VocalithIcon::applicationId);
    EXPECT_FALSE(entry["Categories"].empty());
    // Only the first word is the program: "murmurline %U" is looked up as "murmurline". An empty
    // value leaves the folder itself, which is no regular file, and fails.
    for (const char* key : {"Exec", "TryExec"})
        EXPECT_TRUE(fs::is_regular_file(root_ / "usr/bin" / entry[key].substr(0, entry[key].find(' ')))) << key;
}

// The menu, the windows and the tray show one mark: the theme's icons are the program's own
// drawing, the SVG included.
TEST_F(PackageTest, TheThemeIconsAreTheProgramsIcon) {
    // The mean difference per channel, from 0 for equal images to 1 for opposite ones. One pixel
    // of a 16 by 16 image that is off by 255 in all four channels gives 1020 / (256 * 1020), about
    // 0.0039, already over the limit of 0.002 used for the PNGs. Both images must have the same
    // size.
    const auto difference = [](const QImage& a, const QImage& b) {
        double total = 0;
        for (int y = 0; y < a.height(); ++y)
            for (int x = 0; x < a.width(); ++x) {
                const QColor p = a.pixelColor(x, y);
                const QColor q = b.pixelColor(x, y);
                total += std::abs(p.red() - q.red()) + std::abs(p.green() - q.green()) +
                         std::abs(p.blue() - q.blue()) + std::abs(p.alpha() - q.alpha());
            }
        return total / (a.width() * a.height() * 4.0 * 255.0);
    };
    const fs::path theme = root_ / "usr/share/icons/hicolor";
    for (const int size : iconSizes) {
        const std::string folder = std::to_string(size) + "x" + std::to_string(size);
        const QImage png(QString::fromStdString((theme / folder / "apps/org.murmurline.Vocalith.png").string()));
        // An icon that fails to load has size 0 by 0 and stops here, before the comparison would
        // divide by its area.
        ASSERT_EQ(png.size(), QSize(size, size)) << folder;
        const QImage drawn = VocalithIcon::applicationIconImage(size);
        EXPECT_LT(
            difference(png.convertToFormat(QImage::Format_ARGB32), drawn.convertToFormat(QImage::Format_ARGB32)),
            0.002)
            << folder;
    }
    QSvgRenderer svg(QString::fromStdString((theme / "scalable/apps/org.murmurline.Vocalith.svg").string()));
    ASSERT_TRUE(svg.isValid());
    QImage rendered(128, 128, QImage::Format_ARGB32);
    // A new QImage holds undefined pixels, so it is cleared before the drawing is laid over it.
    rendered.fill(Qt::transparent);
    QPainter painter(&rendered);
    svg.render(&painter, QRectF(0, 0, 128, 128));
    painter.end();
    // For 128 by 128 pixels the limit of 0.01 allows as much difference as about 164 fully
    // different pixels (0.01 * 16384).
    EXPECT_LT(difference(rendered, VocalithIcon::applicationIconImage(128).convertToFormat(QImage::Format_ARGB32)),
              0.01);
}

TEST_F(PackageTest, TheUnpackedProgramRuns) {
    int code = 0;
    const std::string version = lastLineRemoved(
        shell("'" + (root_ / "usr/bin/murmurline").string() + "' --version"), code);
    EXPECT_EQ(code, 0) << version;
    // Error output is part of this text, so a warning printed at start fails the comparison even
    // when the status is 0.
    EXPECT_EQ(version, "Vocalith " + AppUpdater::versionDescription() + "\n");
}

}  // namespace
}  // namespace murmurline
