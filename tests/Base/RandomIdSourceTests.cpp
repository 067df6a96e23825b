#include "Base/RandomIdSource.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

namespace murmurline {
namespace {

TEST(RandomIdSource, MakesDistinctVersionFourUUIDsInUpperCase) {
    const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    RandomIdSource ids;
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const std::string uuid = i % 2 ? ids.makeId() : RandomIdSource::makeUUIDString();
        EXPECT_TRUE(std::regex_match(uuid, form)) << uuid;
        seen.insert(uuid);
    }
    EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace murmurline
