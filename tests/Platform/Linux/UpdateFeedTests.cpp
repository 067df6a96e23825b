/*
 * Checks how versions are ordered and how an update feed is read, chosen from and refused. The
 * helpers item and feed assemble the XML as text, so a test can put one bad value into an
 * otherwise well-formed feed. UpdateFeed::parse turns that text into items or throws an
 * UpdateError, and newestUpdate picks from the parsed items by current build and system version.
 * The tables give the expected choice or error code for each case.
 */
#include "Platform/Linux/UpdateError.h"
#include "Platform/Linux/UpdateFeed.h"
#include "Platform/Linux/UpdateVersionOrder.h"

#include <gtest/gtest.h>

#include <string>

namespace murmurline {
namespace {

// Runs of digits count as numbers, so "1.9" comes before "1.10" although text order says
// otherwise. The last pair starts at 2 to the power 64, one past the largest 64-bit value, so a
// comparison that converts to a machine integer would overflow.
TEST(UpdateVersionOrder, NumbersCompareAsNumbersAndPreReleasesComeFirst) {
    const struct {
        const char* older;
        const char* newer;
    } cases[] = {
        {"1.9", "1.10"},   {"1.0b1", "1.0"},    {"1.0b1", "1.0b2"}, {"1.0a9", "1.0b1"},
        {"1.0-beta", "1.0"}, {"1.0", "1.0.1"},  {"1.0b1", "1.0.1"}, {"99", "100"},
        {"2", "10"},       {"1.2.3", "1.2.10"}, {"18446744073709551616", "18446744073709551617"},
    };
    for (const auto& c : cases) {
        // Both directions are checked, so a compare that gave the same sign whichever way round it
        // was asked would fail.
        EXPECT_LT(UpdateVersionOrder::compare(c.older, c.newer), 0) << c.older << " < " << c.newer;
        EXPECT_GT(UpdateVersionOrder::compare(c.newer, c.older), 0) << c.newer << " > " << c.older;
        EXPECT_TRUE(UpdateVersionOrder::isNewer(c.newer, c.older));
        EXPECT_FALSE(UpdateVersionOrder::isNewer(c.older, c.newer));
    }
    for (const auto* same : {"1.0", "140", "1.0b1"}) {
        EXPECT_EQ(UpdateVersionOrder::compare(same, same), 0);
        EXPECT_FALSE(UpdateVersionOrder::isNewer(same, same)) << same;
    }
    // Leading zeros carry no weight here, so two different texts can compare as equal.
    EXPECT_EQ(UpdateVersionOrder::compare("1.01", "1.1"), 0);
}

// Has the shape of a SHA-256 in hex, 64 lowercase characters, without belonging to an archive.
const std::string digest(64, 'a');

// The arguments go into the XML unescaped, which lets a test slip in an entity or a control
// character. `extra` takes whole elements and lands between the display version and the enclosure.
std::string item(const std::string& build, const std::string& display,
                 const std::string& extra = "",
                 const std::string& url = "https://example.org/a.tar.gz",
                 const std::string& sha256 = digest) {
    return "<item><title>Release</title><mm:version>" + build + "</mm:version>"
           "<mm:shortVersionString>" + display + "</mm:shortVersionString>" + extra +
           "<enclosure url=\"" + url + "\" length=\"1024\" mm:sha256=\"" + sha256 +
           "\" mm:edSignature=\"c2lnbmF0dXJl\"/></item>";
}

// Declares the mm prefix that the elements and attributes written by item depend on.
std::string feed(const std::string& items) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<rss version=\"2.0\" xmlns:mm=\"urn:murmurline:update\"><channel><title>Murmurline</title>" +
           items + "</channel></rss>";
}

TEST(UpdateFeed, ReadsItemsAndPicksTheNewestStrictlyNewerBuild) {
    // The newest build is neither first nor last, so picking by position in the feed would give a
    // wrong answer. The checks by index below also rely on parse keeping the feed's order.
    const auto items = UpdateFeed::parse(feed(
        item("150", "1.5") + item("160", "1.6", "<mm:minimumSystemVersion>13</mm:minimumSystemVersion>") +
        item("145", "1.4.5") + item("139", "1.3.9")));
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0].buildVersion, "150");
    EXPECT_EQ(items[0].displayVersion, "1.5");
    EXPECT_EQ(items[0].archiveUrl, "https://example.org/a.tar.gz");
    EXPECT_EQ(items[0].archiveLength, 1024u);
    EXPECT_EQ(items[0].archiveSignature, "c2lnbmF0dXJl");
    EXPECT_EQ(items[0].archiveSha256, digest);
    EXPECT_EQ(items[1].minimumSystemVersion, std::optional<std::string>("13"));

    // For build 140 on system 12, 139 is older and 160 asks for 13, which leaves 145 and 150, so
    // 150 wins. On system 13 nothing holds 160 back.
    const struct {
        const char* currentBuild;
        const char* systemVersion;
        std::optional<std::string> chosen;
    } cases[] = {
        {"140", "12", "150"},  // 1.6 needs a newer system
        {"140", "13", "160"},
        {"150", "12", std::nullopt},  // equal is not an update
        {"170", "13", std::nullopt},  // nothing older is ever offered
    };
    for (const auto& c : cases) {
        const auto chosen = UpdateFeed::newestUpdate(items, c.currentBuild, c.systemVersion);
        // Compares build numbers as optionals, so "no update" and "the wrong update" both show up
        // as a mismatch.
        EXPECT_EQ(chosen ? std::optional(chosen->buildVersion) : std::nullopt, c.chosen)
            << c.currentBuild << " on " << c.systemVersion;
    }
}

TEST(UpdateFeed, RefusesWhatAFeedMustNotHold) {
    // The loop runs up to and including maximumItems, which makes one item more than allowed.
    std::string manyItems;
    for (int i = 0; i <= int(UpdateFeed::maximumItems); ++i) manyItems += item(std::to_string(i), "v");
    // Apart from the three hand-written documents and the blank text at the end, the cases go
    // through feed. The digest of 64 capital A's has the right length, so its refusal shows that
    // hex digits must be lowercase. The oversized text is nothing but spaces and would also fail
    // as XML, so getting feedTooLarge means that its size is judged before its contents.
    const struct {
        const char* name;
        std::string xml;
        UpdateError::Code code;
    } cases[] = {
        {"external entity",
         "<?xml version=\"1.0\"?><!DOCTYPE rss [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
         "<rss><channel><item><title>&x;</title></item></channel></rss>",
         UpdateError::feedUnreadable},
        {"undeclared entity", feed(item("150", "1&bogus;")), UpdateError::feedUnreadable},
        {"not xml", "this is not a feed", UpdateError::feedUnreadable},
        {"not rss", "<html><body/></html>", UpdateError::feedUnreadable},
        {"http enclosure", feed(item("150", "1.5", "", "http://example.org/a.tar.gz")),
         UpdateError::insecureAddress},
        {"control character in the version", feed(item("150", "1.5\x1b[31m")),
         UpdateError::feedUnreadable},
        {"build that names another folder", feed(item("../../bin", "1.5")),
         UpdateError::feedUnreadable},
        // Builds name folders and decide what is newer: plain numbers only.
        {"build with a dot", feed(item("150.0", "1.5")), UpdateError::feedUnreadable},
        {"build with a dash", feed(item("150-", "1.5")), UpdateError::feedUnreadable},
        {"build with an underscore", feed(item("150_", "1.5")), UpdateError::feedUnreadable},
        {"build with a leading zero", feed(item("0150", "1.5")), UpdateError::feedUnreadable},
        {"build with a line break", feed(item("150\n", "1.5")), UpdateError::feedUnreadable},
        {"build named as the link", feed(item("current", "1.5")), UpdateError::feedUnreadable},
        {"build named as an option", feed(item("-rf", "1.5")), UpdateError::feedUnreadable},
        {"build that is a sign", feed(item("+", "1.5")), UpdateError::feedUnreadable},
        {"no archive digest", feed(item("150", "1.5", "", "https://example.org/a.tar.gz", "")),
         UpdateError::feedUnreadable},
        {"a digest that is not one",
         feed(item("150", "1.5", "", "https://example.org/a.tar.gz", std::string(64, 'A'))),
         UpdateError::feedUnreadable},
        {"overlong version", feed(item("150", std::string(100, '9'))), UpdateError::feedUnreadable},
        {"missing build", feed("<item><mm:shortVersionString>1</mm:shortVersionString></item>"),
         UpdateError::feedUnreadable},
        {"too many items", feed(manyItems), UpdateError::feedUnreadable},
        {"over the size cap", std::string(UpdateFeed::maximumBytes + 1, ' '),
         UpdateError::feedTooLarge},
    };
    for (const auto& c : cases) {
        try {
            // Reaching the line after this call means that nothing was thrown, and that counts as
            // a failure.
            UpdateFeed::parse(c.xml);
            ADD_FAILURE() << c.name << " was accepted";
        } catch (const UpdateError& error) {
            EXPECT_EQ(error.code(), c.code) << c.name << ": " << error.what();
        }
    }
}

}  // namespace
}  // namespace murmurline
