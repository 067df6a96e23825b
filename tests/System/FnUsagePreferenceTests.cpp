#include "System/FnUsagePreference.h"

#include <gtest/gtest.h>

#include "Support/InMemoryDefaultsStore.h"

#include <optional>

namespace murmurline {
namespace {

TEST(FnUsagePreference, OnlyANumberEqualToZeroReadsAsDisabled) {
    const struct {
        const char* name;
        std::optional<DefaultsStore::Value> value;
        bool disabled;
    } cases[] = {
        {"absent", std::nullopt, false},
        {"integer 0", std::int64_t{0}, true},
        {"real 0", 0.0, true},
        {"integer 1", std::int64_t{1}, false},
        {"integer 2", std::int64_t{2}, false},
        {"real 0.5", 0.5, false},
        {"flag false", false, false},
        {"text \"0\"", std::string("0"), false},
    };
    for (const auto& c : cases) {
        InMemoryDefaultsStore store;
        if (c.value) store.setValue(FnUsagePreference::key, *c.value);
        EXPECT_EQ(FnUsagePreference::isSystemShortcutDisabled(store), c.disabled) << c.name;
    }
}

TEST(FnUsagePreference, TheDomainIsAFileBesideTheApplicationsDefaults) {
    EXPECT_EQ(FnUsagePreference::domainFile("/home/u/.config/murmurline/defaults.json"),
              "/home/u/.config/murmurline/org.murmurline.Murmurline.FnUsage.json");
}

}  // namespace
}  // namespace murmurline
